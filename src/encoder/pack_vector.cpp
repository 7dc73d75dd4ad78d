// SPDX-License-Identifier: MIT
// The vector packing of the packer (AVX-512 F, BW, VL, VBMI), for the
// processors that run CpuBuild::kVector. x86-64 only; pack.cpp chooses it.
//
// 64 bytes at a time: their lengths and the two bytes of their codes looked
// up in registers (a 256-entry byte table is four registers, two byte
// permutes and a blend), then joined in the register, pairs in 32 bits and
// pairs of pairs in 64, so that one shift and one or put four codes into the
// word. Bytes whose codes are longer than kVecPackCodeBits, or four whose
// codes pass kGroupMaxBits bits, leave their 64 bytes to the scalar groups.
#if defined(__x86_64__)

#include <bit>
#include <cstdint>

#include "common/x86_intrinsics.h"
#include "encoder/pack_internal.h"

namespace trelk::pack {

namespace {

#define TRELK_PACK_FUNCTION __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,bmi2")))

static_assert(std::endian::native == std::endian::little,
              "the vector packing joins codes in little-endian lanes; the words are stored big-endian as the scalar "
              "groups store them");
constexpr unsigned kVecPackCodeBits = 16; // two code bytes
constexpr unsigned kVecPackGroups = kVecPackBytes / 4;
static_assert(4 * kVecPackCodeBits <= 64, "four codes join in 64 bits");

TRELK_PACK_FUNCTION inline __m512i Lookup(__m512i index, const __m512i (&t)[4]) {
  const __m512i lower = _mm512_permutex2var_epi8(t[0], index, t[1]);
  const __m512i upper = _mm512_permutex2var_epi8(t[2], index, t[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), lower, upper);
}

// Joins the 32 codes of one half (bytes, lengths, code bytes as 16-bit
// lanes): four codes a 64-bit lane, in order, and their bits.
TRELK_PACK_FUNCTION inline void Join(__m256i length8, __m256i low8, __m256i high8, __m512i& code64,
                                     __m512i& bits64) {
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

template <bool kPairs>
TRELK_PACK_FUNCTION uint32_t PackRuns(const VectorTables& tables, const uint8_t* in, uint32_t n, uint8_t*& at,
                                      uint64_t& acc, unsigned& count) {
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

} // namespace

void VectorTables_Make(const uint8_t (&lengths)[256], const uint64_t (&codes)[256], VectorTables& tables) {
  for (int b = 0; b < 256; ++b) {
    tables.length[b] = lengths[b];
    tables.low[b] = static_cast<uint8_t>(codes[b]);
    tables.high[b] = static_cast<uint8_t>(codes[b] >> 8);
  }
}

uint32_t PackVector(const VectorTables& tables, bool pairs, const uint8_t* in, uint32_t n, uint8_t*& at, uint64_t& acc,
                    unsigned& count) {
  return pairs ? PackRuns<true>(tables, in, n, at, acc, count) : PackRuns<false>(tables, in, n, at, acc, count);
}

#undef TRELK_PACK_FUNCTION

} // namespace trelk::pack

#endif // __x86_64__
