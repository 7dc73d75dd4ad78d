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
} // namespace

uint32_t HuffTree_EncodeBlock(const CodeList& list, uint16_t n, uint16_t endSymbol, uint8_t* out,
                              uint32_t& size, const uint8_t* in) {
  // The codes right-aligned and their lengths, looked up once per block.
  uint64_t codes[256];
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) {
    const SymbolCode* e = HuffTree_FindCode(list, static_cast<uint16_t>(b));
    lengths[b] = e->length;
    codes[b] = e->length == 0 ? 0 : SymbolCode_Bits(*e) >> (64 - e->length);
  }
  // Why it looks like this: one code a step made one long chain through
  // the word and its bit count (shift, or, store, shift again), about five
  // cycles a byte. Here four codes are joined in pairs first, off the chain,
  // then shifted into the word at once, and one branch-free flush stores
  // the whole bytes: the chain is a shift and an or, and an add and an and,
  // per four bytes. A group whose codes pass kGroupMaxBits bits (long codes
  // of rare bytes) goes one code at a time, as do the last bytes and the
  // end code.
  uint8_t* at = out;
  uint64_t acc = 0;
  unsigned count = 0;
  auto put = [&](uint64_t code, unsigned length) {
    acc = length == 0 ? acc : (acc << length) | code;
    count += length;
    if (count > 0) Flush(at, acc, count);
  };
  // Four codes joined, then shifted into the word at once.
  auto group4 = [&](const uint8_t* g) {
    const uint8_t b0 = g[0], b1 = g[1], b2 = g[2], b3 = g[3];
    const unsigned l0 = lengths[b0], l1 = lengths[b1], l2 = lengths[b2], l3 = lengths[b3];
    const unsigned l23 = l2 + l3, bits = l0 + l1 + l23;
    if (__builtin_expect(bits - 1u >= kGroupMaxBits, 0)) { // 0 bits, or more than the word takes
      put(codes[b0], l0);
      put(codes[b1], l1);
      put(codes[b2], l2);
      put(codes[b3], l3);
      return;
    }
    // 1 <= bits <= kGroupMaxBits: every shift below 64, and a flush has bits.
    const uint64_t c01 = (codes[b0] << l1) | codes[b1];
    const uint64_t c23 = (codes[b2] << l3) | codes[b3];
    acc = (acc << bits) | (c01 << l23) | c23;
    count += bits;
    Flush(at, acc, count);
  };
  // Eight codes, when short codes are the rule (a sample of the block says
  // so): two groups of four joined, one flush.
  auto group8 = [&](const uint8_t* g) {
    unsigned l[8];
    uint64_t c[8];
    for (int k = 0; k < 8; ++k) {
      l[k] = lengths[g[k]];
      c[k] = codes[g[k]];
    }
    const unsigned l01 = l[0] + l[1], l23 = l[2] + l[3], l45 = l[4] + l[5], l67 = l[6] + l[7];
    const unsigned l0123 = l01 + l23, l4567 = l45 + l67, bits = l0123 + l4567;
    if (__builtin_expect(bits - 1u >= kGroupMaxBits, 0)) {
      group4(g);
      group4(g + 4);
      return;
    }
    const uint64_t c01 = (c[0] << l[1]) | c[1], c23 = (c[2] << l[3]) | c[3];
    const uint64_t c45 = (c[4] << l[5]) | c[5], c67 = (c[6] << l[7]) | c[7];
    const uint64_t c0123 = (c01 << l23) | c23, c4567 = (c45 << l67) | c67;
    acc = (acc << bits) | (c0123 << l4567) | c4567;
    count += bits;
    Flush(at, acc, count);
  };
  uint32_t i = 0;
  uint32_t sampleBits = 0;
  const uint32_t sample = n < kSampleBytes ? n : kSampleBytes;
  for (uint32_t k = 0; k < sample; ++k) sampleBits += lengths[in[k]];
  const bool shortCodes = sampleBits * 8 <= sample * kGroup8MeanBits;
#if defined(__x86_64__)
  if (CpuFeatures_Choice().build == CpuBuild::kVector) {
    pack::VectorTables tables;
    pack::VectorTables_Make(lengths, codes, tables);
    // Runs of 64 bytes that suit it; a run that does not goes through the
    // scalar groups, and the vector packing starts again after it.
    while (i + kVecPackBytes <= n) {
      i += pack::PackVector(tables, shortCodes, in + i, n - i, at, acc, count);
      if (i + kVecPackBytes > n) break;
      for (const uint32_t end = i + kVecPackBytes; i < end; i += kGroup) group4(in + i);
    }
  }
#endif
  if (shortCodes) {
    for (; i + 8 <= n; i += 8) group8(in + i);
  }
  for (; i + kGroup <= n; i += kGroup) group4(in + i);
  for (; i < n; ++i) put(codes[in[i]], lengths[in[i]]);
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  put(end->length == 0 ? 0 : SymbolCode_Bits(*end) >> (64 - end->length), end->length);
  if (count) {
    ByteOrder_Store64BE(at, acc << (64 - count));
    ++at;
  }
  size = static_cast<uint32_t>(at - out);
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
