// SPDX-License-Identifier: MIT
// The packing of one block into a chunk: the inner loop of the encoding pass.
#include <cstring>

#include "common/byte_order.h"
#include "common/cpu_features.h"
#include "encoder/encoder.h"
#include "encoder/pack_internal.h"

namespace trelk {

namespace {

using pack::Flush;
using pack::kGroupMaxBits;
#if defined(__x86_64__)
using pack::kVecPackBytes;
#endif

constexpr unsigned kGroup = 4;               // codes joined before one flush
constexpr unsigned kSampleBytes = 256;       // bytes whose codes choose groups of 8 or of 4
constexpr unsigned kGroup8MeanBits = 40;     // groups of 8 pay when 8 codes make this many bits

#define TRELK_PACK_INLINE inline __attribute__((always_inline))

// A block's codes, right-aligned, and their lengths, looked up once; and
// both in one word (code above the low byte, its length in it), so that a
// byte's code is one load.
struct BlockCodes {
  uint64_t codes[256];
  uint8_t lengths[256];
  uint64_t entries[256];
};
static_assert(kPackerMaxCodeBits + 8 <= 64, "a code and its length in one word");
TRELK_PACK_INLINE unsigned EntryLength(uint64_t e) { return static_cast<uint8_t>(e); }
TRELK_PACK_INLINE uint64_t EntryCode(uint64_t e) { return e >> 8; }

// The word being packed: its bits not yet stored (Flush), and where the
// next whole bytes go. Kept in registers by the loops that use it.
struct Word {
  uint8_t* at;
  uint64_t acc;
  unsigned count;
};

TRELK_PACK_INLINE void Put(Word& w, uint64_t code, unsigned length) {
  w.acc = length == 0 ? w.acc : (w.acc << length) | code;
  w.count += length;
  if (w.count > 0) Flush(w.at, w.acc, w.count);
}

// Four codes one at a time: a group with no bits, or more than the word
// takes. Out of line and handed the word by value, so that the loops keep
// their words in registers and load nothing twice for it.
[[gnu::noinline, gnu::cold]] Word Group4Slow(const BlockCodes& t, Word w, const uint8_t* g) {
  for (int k = 0; k < 4; ++k) Put(w, EntryCode(t.entries[g[k]]), EntryLength(t.entries[g[k]]));
  return w;
}

// Four codes joined, then shifted into the word at once.
TRELK_PACK_INLINE void Group4(const BlockCodes& t, Word& w, const uint8_t* g) {
  const uint64_t e0 = t.entries[g[0]], e1 = t.entries[g[1]], e2 = t.entries[g[2]], e3 = t.entries[g[3]];
  const unsigned l1 = EntryLength(e1), l3 = EntryLength(e3);
  const unsigned l23 = EntryLength(e2) + l3, bits = EntryLength(e0) + l1 + l23;
  if (__builtin_expect(bits - 1u >= kGroupMaxBits, 0)) { // 0 bits, or more than the word takes
    w = Group4Slow(t, w, g);
    return;
  }
  // 1 <= bits <= kGroupMaxBits: every shift below 64, and a flush has bits.
  const uint64_t c01 = (EntryCode(e0) << l1) | EntryCode(e1);
  const uint64_t c23 = (EntryCode(e2) << l3) | EntryCode(e3);
  w.acc = (w.acc << bits) | (c01 << l23) | c23;
  w.count += bits;
  Flush(w.at, w.acc, w.count);
}

// Two codes joined: their bits, the first code above the second.
TRELK_PACK_INLINE void Pair(const BlockCodes& t, const uint8_t* g, uint64_t& code, unsigned& length) {
  const uint64_t e0 = t.entries[g[0]], e1 = t.entries[g[1]];
  length = EntryLength(e0) + EntryLength(e1);
  code = (EntryCode(e0) << EntryLength(e1)) | EntryCode(e1);
}

// Eight codes as two groups of four: eight that pass what the word takes.
[[gnu::noinline, gnu::cold]] Word Group8Slow(const BlockCodes& t, Word w, const uint8_t* g) {
  Group4(t, w, g);
  Group4(t, w, g + 4);
  return w;
}

// Eight codes, when short codes are the rule (a sample of the block says
// so): joined in pairs and pairs of pairs, one flush. Each pair is joined
// as soon as it is loaded, which keeps the loop's words in registers.
TRELK_PACK_INLINE void Group8(const BlockCodes& t, Word& w, const uint8_t* g) {
  uint64_t c01, c23, c45, c67;
  unsigned l01, l23, l45, l67;
  Pair(t, g, c01, l01);
  Pair(t, g + 2, c23, l23);
  Pair(t, g + 4, c45, l45);
  Pair(t, g + 6, c67, l67);
  const unsigned l4567 = l45 + l67, bits = l01 + l23 + l4567;
  if (__builtin_expect(bits - 1u >= kGroupMaxBits, 0)) {
    w = Group8Slow(t, w, g);
    return;
  }
  // 1 <= bits <= kGroupMaxBits: every shift below 64.
  const uint64_t c0123 = (c01 << l23) | c23, c4567 = (c45 << l67) | c67;
  w.acc = (w.acc << bits) | (c0123 << l4567) | c4567;
  w.count += bits;
  Flush(w.at, w.acc, w.count);
}

// The block's n bytes into the word, in groups of eight (shortCodes) or
// four, the last few one code at a time; with kVector, first the vector
// packing over the runs of 64 bytes that suit it (a run that does not goes
// through the groups of four, and the vector packing starts again after
// it). The end code is the caller's.
//
// Why it looks like this: one code a step made one long chain through the
// word and its bit count (shift, or, store, shift again), about five cycles
// a byte. Here four codes are joined in pairs first, off the chain, then
// shifted into the word at once, and one branch-free flush stores the whole
// bytes: the chain is a shift and an or, and an add and an and, per four
// bytes. A group whose codes pass kGroupMaxBits bits (long codes of rare
// bytes) goes one code at a time, as do the last bytes and the end code.
// Measured, one core, the packing alone against the build before each step
// (text: alice29.txt, asyoulik.txt, html; other: the other corpus files):
//   the groups with BMI2 (shifts by any register, not by CL)    text 0.96-1.0
//                                                               other 1.08-1.10
//   a byte's code and its length in one word (one load, not two)  text +2 %
//   pairs joined as loaded, the slow groups out of line and the
//     word handed to them by value: the loop's word, count and
//     output stay in registers instead of the stack             text +8-15 %
//                                                               other +4-9 %
//   the groups walked by a pointer, not a 32-bit index            text +20-29 %
//                                                               other +18-20 %
template <bool kVector>
TRELK_PACK_INLINE void PackGroups(const BlockCodes& t, Word& word, const uint8_t* in, uint32_t n, bool shortCodes) {
  Word w = word; // a copy that no store through `at` can reach
  uint32_t i = 0;
#if defined(__x86_64__)
  if constexpr (kVector) {
    pack::VectorTables tables;
    pack::VectorTables_Make(t.lengths, t.codes, tables);
    while (i + kVecPackBytes <= n) {
      i += pack::PackVector(tables, shortCodes, in + i, n - i, w.at, w.acc, w.count);
      if (i + kVecPackBytes > n) break;
      for (const uint32_t end = i + kVecPackBytes; i < end; i += kGroup) Group4(t, w, in + i);
    }
  }
#endif
  // Through a pointer: a 32-bit index costs an add a group.
  const uint8_t* g = in + i;
  if (shortCodes) {
    for (const uint8_t* const whole = g + (n - i) / 8 * 8; g < whole; g += 8) Group8(t, w, g);
  }
  for (const uint8_t* const whole = g + (in + n - g) / kGroup * kGroup; g < whole; g += kGroup) Group4(t, w, g);
  for (; g < in + n; ++g) Put(w, t.codes[*g], t.lengths[*g]);
  word = w;
}

// The groups compiled for any machine, and with BMI2, whose shifts by a
// register leave the count register free.
void PackPlain(const BlockCodes& t, Word& w, const uint8_t* in, uint32_t n, bool shortCodes) {
  PackGroups<false>(t, w, in, n, shortCodes);
}
#if defined(__x86_64__)
__attribute__((target("bmi,bmi2"))) void PackBmi2(const BlockCodes& t, Word& w, const uint8_t* in, uint32_t n,
                                                  bool shortCodes) {
  PackGroups<false>(t, w, in, n, shortCodes);
}
__attribute__((target("bmi,bmi2"))) void PackBmi2Vector(const BlockCodes& t, Word& w, const uint8_t* in, uint32_t n,
                                                        bool shortCodes) {
  PackGroups<true>(t, w, in, n, shortCodes);
}
#endif

#undef TRELK_PACK_INLINE

} // namespace

uint32_t HuffTree_EncodeBlock(const CodeList& list, uint16_t n, uint16_t endSymbol, uint8_t* out,
                              uint32_t& size, const uint8_t* in) {
  BlockCodes t;
  for (int b = 0; b < 256; ++b) {
    const SymbolCode* e = HuffTree_FindCode(list, static_cast<uint16_t>(b));
    t.lengths[b] = e->length;
    t.codes[b] = e->length == 0 ? 0 : SymbolCode_Bits(*e) >> (64 - e->length);
    t.entries[b] = t.codes[b] << 8 | e->length;
  }
  uint32_t sampleBits = 0;
  const uint32_t sample = n < kSampleBytes ? n : kSampleBytes;
  for (uint32_t k = 0; k < sample; ++k) sampleBits += t.lengths[in[k]];
  const bool shortCodes = sampleBits * 8 <= sample * kGroup8MeanBits;
  Word w{out, 0, 0};
  switch (CpuFeatures_Choice().build) {
#if defined(__x86_64__)
    case CpuBuild::kVector: PackBmi2Vector(t, w, in, n, shortCodes); break;
    case CpuBuild::kBmi2: PackBmi2(t, w, in, n, shortCodes); break;
#endif
    default: PackPlain(t, w, in, n, shortCodes); break;
  }
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  Put(w, end->length == 0 ? 0 : SymbolCode_Bits(*end) >> (64 - end->length), end->length);
  if (w.count) {
    ByteOrder_Store64BE(w.at, w.acc << (64 - w.count));
    ++w.at;
  }
  size = static_cast<uint32_t>(w.at - out);
  return size;
}

uint16_t HuffTree_BytesThatFit(const CodeList& list, uint16_t n, uint16_t endSymbol, const uint8_t* in) {
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  const uint64_t room = uint64_t{kChunkMaxBytes} * 8 - end->length;
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) lengths[b] = HuffTree_FindCode(list, static_cast<uint16_t>(b))->length;
  uint64_t used = 0;
  for (uint16_t i = 0; i < n; ++i) {
    used += lengths[in[i]];
    if (used > room) return i;
  }
  return n;
}

} // namespace trelk
