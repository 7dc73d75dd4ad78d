// SPDX-License-Identifier: MIT
// The packing of one block into a chunk: the inner loop of the encoding pass.
#include <atomic>
#include <bit>
#include <cstring>

#include "common/byte_order.h"
#include "common/x86_intrinsics.h"
#include "encoder/encoder.h"
#include "encoder/pack_testing.h"

namespace trelk {

namespace {

void StoreBigEndian64(uint8_t* at, uint64_t v) { ByteOrder_Store64BE(at, v); }

// The bits not yet stored, at the bottom of `acc`: the last `count` bits,
// first bit highest (the bits above them are stale and never stored).
// Stores the whole bytes among them, as one 8-byte word; afterwards
// count <= 7. REQUIRES: 1 <= count <= 64.
inline void Flush(uint8_t*& at, uint64_t acc, unsigned& count) {
  StoreBigEndian64(at, acc << (64 - count));
  at += count >> 3;
  count &= 7;
}

constexpr unsigned kGroup = 4;               // codes joined before one flush
constexpr unsigned kSampleBytes = 256;       // bytes whose codes choose groups of 8 or of 4
constexpr unsigned kGroup8MeanBits = 40;     // groups of 8 pay when 8 codes make this many bits
constexpr unsigned kGroupMaxBits = 64 - 7;   // what a flush leaves, and a group, fit 64 bits
static_assert(kPackerMaxCodeBits + 7 <= 64, "one code after a flush fits the word");

#if defined(__x86_64__)
// ---- the vector packing (AVX-512 F, BW, VBMI) ----
//
// 64 bytes at a time: their lengths and the two bytes of their codes looked
// up in registers (a 256-entry byte table is four registers, two byte
// permutes and a blend), then joined in the register, pairs in 32 bits and
// pairs of pairs in 64, so that one shift and one or put four codes into the
// word. Bytes whose codes are longer than kVecPackCodeBits, or four whose
// codes pass kGroupMaxBits bits, leave their 64 bytes to the scalar groups.
static_assert(std::endian::native == std::endian::little,
              "the vector packing joins codes in little-endian lanes; the words are stored big-endian as the scalar "
              "groups store them");
constexpr unsigned kVecPackBytes = 64;
constexpr unsigned kVecPackCodeBits = 16; // two code bytes
constexpr unsigned kVecPackGroups = kVecPackBytes / 4;
static_assert(4 * kVecPackCodeBits <= 64, "four codes join in 64 bits");

#define TRELK_PACK_TARGET "avx512f,avx512bw,avx512vl,avx512vbmi,bmi2"

// The byte tables: length, code bits 0-7 and 8-15.
struct VecPackTables {
  alignas(64) uint8_t length[256], low[256], high[256];
};

__attribute__((target(TRELK_PACK_TARGET))) inline __m512i Lookup(__m512i index, const __m512i (&t)[4]) {
  const __m512i lower = _mm512_permutex2var_epi8(t[0], index, t[1]);
  const __m512i upper = _mm512_permutex2var_epi8(t[2], index, t[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), lower, upper);
}

// Joins the 32 codes of one half (bytes, lengths, code bytes as 16-bit
// lanes): four codes a 64-bit lane, in order, and their bits.
__attribute__((target(TRELK_PACK_TARGET))) inline void Join(__m256i length8, __m256i low8, __m256i high8,
                                                           __m512i& code64, __m512i& bits64) {
  const __m512i length = _mm512_cvtepu8_epi16(length8);
  const __m512i code = _mm512_or_si512(_mm512_cvtepu8_epi16(low8), _mm512_slli_epi16(_mm512_cvtepu8_epi16(high8), 8));
  const __m512i low16 = _mm512_set1_epi32(0xffff);
  // Lane 2i is the low half of 32-bit lane i (a little-endian register).
  const __m512i l1 = _mm512_srli_epi32(length, 16), l0 = _mm512_and_si512(length, low16);
  const __m512i code32 = _mm512_or_si512(_mm512_sllv_epi32(_mm512_and_si512(code, low16), l1), _mm512_srli_epi32(code, 16));
  const __m512i length32 = _mm512_add_epi32(l0, l1);
  const __m512i low32 = _mm512_set1_epi64(0xffffffff);
  const __m512i m1 = _mm512_srli_epi64(length32, 32), m0 = _mm512_and_si512(length32, low32);
  code64 = _mm512_or_si512(_mm512_sllv_epi64(_mm512_and_si512(code32, low32), m1), _mm512_srli_epi64(code32, 32));
  bits64 = _mm512_add_epi64(m0, m1);
}

// Packs whole runs of 64 bytes from `in` while they suit the vector
// packing; returns the bytes done (acc, count and at as the scalar groups
// keep them).
template <bool kPairs>
__attribute__((target(TRELK_PACK_TARGET))) uint32_t PackVector(const VecPackTables& tables, const uint8_t* in,
                                                              uint32_t n, uint8_t*& at, uint64_t& acc,
                                                              unsigned& count) {
  __m512i length[4], low[4], high[4];
  for (unsigned k = 0; k < 4; ++k) {
    length[k] = _mm512_load_si512(tables.length + 64 * k);
    low[k] = _mm512_load_si512(tables.low + 64 * k);
    high[k] = _mm512_load_si512(tables.high + 64 * k);
  }
  const __m512i longest = _mm512_set1_epi8(static_cast<char>(kVecPackCodeBits));
  const __m512i groupMax = _mm512_set1_epi64(kGroupMaxBits);
  uint32_t i = 0;
  for (; i + kVecPackBytes <= n; i += kVecPackBytes) {
    const __m512i bytes = _mm512_loadu_si512(in + i);
    const __m512i l = Lookup(bytes, length);
    // Codes of 1 to kVecPackCodeBits bits only (a length of 0 puts nothing).
    if (_mm512_cmpgt_epu8_mask(l, longest) | _mm512_testn_epi8_mask(l, l)) break;
    const __m512i c0 = Lookup(bytes, low), c1 = Lookup(bytes, high);
    __m512i code[2], bits[2];
    Join(_mm512_castsi512_si256(l), _mm512_castsi512_si256(c0), _mm512_castsi512_si256(c1), code[0], bits[0]);
    Join(_mm512_extracti64x4_epi64(l, 1), _mm512_extracti64x4_epi64(c0, 1), _mm512_extracti64x4_epi64(c1, 1),
         code[1], bits[1]);
    if (_mm512_cmpgt_epu64_mask(bits[0], groupMax) | _mm512_cmpgt_epu64_mask(bits[1], groupMax)) break;
    // Pairs of groups joined too where every pair fits (short codes, as in
    // text, which the block's sample tells): 8 flushes for the 64 bytes
    // instead of 16.
    __m512i code8[2], bits8[2];
    __mmask8 fit = kPairs ? 0xff : 0;
    for (unsigned h = 0; h < 2 && kPairs; ++h) {
      const __m512i bitsNext = _mm512_bsrli_epi128(bits[h], 8), codeNext = _mm512_bsrli_epi128(code[h], 8);
      bits8[h] = _mm512_maskz_compress_epi64(0x55, _mm512_add_epi64(bits[h], bitsNext));
      code8[h] = _mm512_maskz_compress_epi64(0x55, _mm512_or_si512(_mm512_sllv_epi64(code[h], bitsNext), codeNext));
      fit &= static_cast<__mmask8>(_mm512_cmple_epu64_mask(bits8[h], groupMax) | 0xf0);
    }
    alignas(64) uint64_t c[kVecPackGroups], b[kVecPackGroups];
    unsigned groups = kVecPackGroups;
    if (fit == 0xff) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(c), _mm512_castsi512_si256(code8[0]));
      _mm256_store_si256(reinterpret_cast<__m256i*>(c + 4), _mm512_castsi512_si256(code8[1]));
      _mm256_store_si256(reinterpret_cast<__m256i*>(b), _mm512_castsi512_si256(bits8[0]));
      _mm256_store_si256(reinterpret_cast<__m256i*>(b + 4), _mm512_castsi512_si256(bits8[1]));
      groups = kVecPackGroups / 2;
    } else {
      _mm512_store_si512(c, code[0]);
      _mm512_store_si512(c + 8, code[1]);
      _mm512_store_si512(b, bits[0]);
      _mm512_store_si512(b + 8, bits[1]);
    }
    for (unsigned g = 0; g < groups; ++g) {
      // 4 <= b[g] <= kGroupMaxBits: the shift below 64, and a flush has bits.
      acc = (acc << b[g]) | c[g];
      count += static_cast<unsigned>(b[g]);
      Flush(at, acc, count);
    }
  }
  return i;
}

bool HaveVectorPacking() {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("bmi2");
}
const bool kHaveVectorPacking = HaveVectorPacking();
#else
constexpr bool kHaveVectorPacking = false;
#endif
std::atomic<bool> g_vectorPacking{kHaveVectorPacking};

} // namespace

bool Pack_HasVector() { return kHaveVectorPacking; }

void Pack_UseVector(bool vector) { g_vectorPacking.store(vector && kHaveVectorPacking, std::memory_order_relaxed); }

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
  if (g_vectorPacking.load(std::memory_order_relaxed)) {
    VecPackTables tables;
    for (int b = 0; b < 256; ++b) {
      tables.length[b] = lengths[b];
      tables.low[b] = static_cast<uint8_t>(codes[b]);
      tables.high[b] = static_cast<uint8_t>(codes[b] >> 8);
    }
    // Runs of 64 bytes that suit it; a run that does not goes through the
    // scalar groups, and the vector packing starts again after it.
    while (i + kVecPackBytes <= n) {
      i += shortCodes ? PackVector<true>(tables, in + i, n - i, at, acc, count)
                      : PackVector<false>(tables, in + i, n - i, at, acc, count);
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
    StoreBigEndian64(at, acc << (64 - count));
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
