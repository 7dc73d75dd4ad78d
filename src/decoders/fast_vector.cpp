// SPDX-License-Identifier: MIT
// The vector build of the fast decoder (AVX-512 F, BW, VL, VBMI, VBMI2, CD),
// for the processors that run CpuBuild::kVector. x86-64 only; fast.cpp
// chooses it, and decodes with the scalar lanes every table it does not
// pay on.
//
// kVecLanes lanes over one chunk, each with its own scratch, every one of
// them a guess (lane 0 at the true bit, the only one known to be right). A
// lane is the scalar lane in a 32-bit slot of a register: its bit buffer
// with the marker, and its load byte; a register holds 16 lanes. One lookup
// is one gather of narrow entries (fast_table.h); one refill, every
// kVecLookupsPerRefill lookups, a gather of 4 input bytes a lane, swapped to
// the format's first-byte-highest order (the vector build is x86-64 only, a
// little-endian machine; the portable build is the one for the other order);
// the marker's place is a count of leading zeros of its lowest bit. A batch
// is the scalar loop's test interval of lookups, so every bound of the
// scalar loop holds for a lane here too. After a batch the entries are
// turned (16 lanes x 8 lookups) so that each half register holds one lane's
// lookups, and one byte compress and one store put out its symbols. Then
// the stitching is the scalar one: a walk from the end of lane k-1 onto a
// mark of lane k, whose symbols from there on are the chunk's. A lane runs
// kVecOverlapBytes into the next one's part, so that the walk is short.
//
// Why it looks like this. A gather here (Zen 5) is microcoded: one of 8
// entries of 64 bits takes about 3.6 ns, one of 16 of 32 bits about 3.4 ns,
// and the chain of one lookup (index, gather, shift) about 8 ns, so the
// loop wants many lanes and few instructions besides the gathers. Measured,
// one pinned core, the vector build's rate over the BMI2 build's in the same
// run (alice29.txt, doc.tar; other files where they tell):
//   32 lanes of 64 bits, 64-bit entries, a batch per refill pair    0.77  0.58
//   + the last lane's part bounded, the guesses a 32nd long          ~1.0  0.85
//   + narrow entries, 16 lanes a gather                             0.82  0.82
//   + 64 lanes, the marker for the bits used                        0.78  0.81
//   + the stitch's walk a lookup at a time                          0.88  0.81
//   then 32 / 48 / 64 lanes of 64 bits                     0.91 / 1.01 / 0.89
//                                                          0.89 / 0.96 / 0.78
//   lanes of 32 bits, a refill every 2 lookups, counts added
//     in the register (48 lanes)                                    1.10  1.08
//       asyoulik 1.18, html 1.06, python 1.09, geo.protodata 1.30,
//       paper-100k.pdf 1.22, kppkn.gtb 0.69, fireworks.jpeg 0.54
//     then 32 / 64 lanes                                 0.97 / 1.01  0.93 / 0.88
//   lanes past the first on a byte                                  1.07  1.01 (pdf 1.25)
//   overlap of 8 bytes instead of 16                                1.10  1.00
//   the scalar lanes for tables of kppkn.gtb's kind (codes of 1-3
//     bits: narrow entries take 0.69 of the bits) and fireworks.jpeg's
//     (nearly every code 8 bits: lanes seldom fall into step)       1.00 on both
//   the chunk prefetched before the lanes start                     1.00  1.09
//     (the parallel decode of the corpus end to end, one thread:
//     0.93 of the BMI2 build without, 1.06 with)
//   the scalar lanes after a chunk of more than 7.9 / 8.1 / 8.25 bits a
//     byte (the corpus end to end, one table: 1.06 / 1.05 / 1.02 of the
//     BMI2 build; paper-100k.pdf, whose chunks of compressed streams run
//     past 8 bits a byte: 1.19 / 1.19 / 1.35); and of fewer than 3 / 2
//     bits a byte: no change
//   then, in one run of each against the build before it, fast ÷ huff0
//   4X 128 KiB (alice29.txt, asyoulik.txt, html, python.py,
//   paper-100k.pdf, doc.tar) before -> after:
//   a mark after every lookup of a lane's first 4 batches, lane 0 taking
//     the lane's symbols where it stands on one      1.07 1.02 0.93 1.02 0.93 0.62
//                                                 -> 1.12 1.09 0.96 1.03 0.93 0.64
//     (2 batches: 0.94-0.97 of the build before; 3: text +4 %, pdf and
//     doc.tar -3 %; 6: as 4)
//   then an overlap of 8 bytes instead of 16: text +2 to +8 %, but
//     paper-100k.pdf -2 % and doc.tar -5 to -8 % (near-8-bit codes fall
//     into step later)
//   and, before the fine marks, against the build before them:
//   the guesses a 16th past the estimate, not a 32nd                  1.00
//   the scalar lanes, not one lane, for what the vector passes leave  0.97-1.00
#if defined(__x86_64__)

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/x86_intrinsics.h"
#include "decoders/fast_internal.h"

namespace trelk::fast {

namespace {

#define TRELK_VECTOR_TARGET "bmi,bmi2,movbe,avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx512cd"
#define TRELK_VECTOR_FUNCTION __attribute__((target(TRELK_VECTOR_TARGET)))
// The parts of one loop: inlined into it, so that its lanes stay in registers.
#define TRELK_VECTOR_INLINE __attribute__((target(TRELK_VECTOR_TARGET), always_inline)) inline

static_assert(std::endian::native == std::endian::little,
              "the vector build reads entries and input through little-endian registers");
constexpr unsigned kVecGroupLanes = 16; // 32-bit lanes in a register
constexpr unsigned kVecGroups = 3;
constexpr unsigned kVecLanes = kVecGroupLanes * kVecGroups;
static_assert(kVecLanes <= 64, "a lane a bit of a 64-bit mask");
using LaneMask = uint64_t;
constexpr LaneMask kVecAllLanes = kVecLanes == 64 ? ~LaneMask{0} : (LaneMask{1} << kVecLanes) - 1;
// A refill loads 4 bytes: kVecLookupsPerRefill lookups after it, at
// kFastLoadShiftMax bits at most into it, stay above the marker.
constexpr uint32_t kVecLoadBytes = 4;
constexpr unsigned kVecLookupsPerRefill = 2;
constexpr uint32_t kVecRoundReach = kFastLoadShiftMax + kVecLookupsPerRefill * kFastBits;
static_assert(kVecRoundReach <= 8 * kVecLoadBytes - 1, "a round's lookups stay above the marker");
// A batch is the scalar loop's test interval: its refills move the load byte
// as far as the scalar loop's between two tests at most, and load no
// further, so the scalar loop's lane bound holds for the vector lanes too.
constexpr unsigned kVecRoundsPerBatch = 4;
constexpr unsigned kVecBatchLookups = kVecRoundsPerBatch * kVecLookupsPerRefill;
static_assert(kVecBatchLookups == kFastRoundsPerTest * kFastLookupsPerRefill, "the scalar loop's test interval");
static_assert(kVecRoundsPerBatch * (kVecRoundReach / 8) <= kFastRoundsPerTest * (kFastRoundReach / 8) &&
                  kVecLoadBytes <= kFastLoadBytes,
              "the refills between two tests load inside the scalar loop's bound");
static_assert(kVecBatchLookups == 8, "the turn is of 8 lookups a lane");
constexpr uint32_t kVecBatchSymbols = kVecBatchLookups * kNarrowMaxSymbols;
static_assert(kVecBatchSymbols <= 32, "a batch's symbols fit one 32-byte store");
constexpr uint32_t kVecScratchBytes = 1024; // a lane's symbols: four times a 64th of a block
constexpr uint32_t kVecScratchLast = kVecScratchBytes - kVecBatchSymbols - 1; // a batch and one slow code
constexpr uint32_t kVecScratchRoom = kVecScratchBytes + 32;                   // the last store's 32 bytes
constexpr unsigned kVecMarks = 32; // the start and the first batches: a lane falls into step in a few codes
constexpr uint32_t kVecOverlapBytes = 16;
constexpr uint32_t kVecLeastLaneBits = 8 * 48;
static_assert(8 * kVecOverlapBytes + 8 * kVecRoundsPerBatch * (kVecRoundReach / 8) <
                  (kVecMarks - 1) * kVecBatchLookups,
              "the marks reach past where the lane before ends, at a bit a lookup");

// Guesses for kVecLanes lanes from `pos` (lane 0, the true position) over
// `bits` more, a little more than the estimate (kVecGuessExtra): a lane
// past the end code costs only its share of the loop, but a chunk longer
// than the guesses is left to another pass. guess[kVecLanes] is where the
// last lane's part ends. False: too few bits for lanes to pay.
constexpr unsigned kVecGuessExtra = 32; // a 32nd more than the estimate
bool VectorGuesses(uint32_t pos, uint64_t bits, uint32_t (&guess)[kVecLanes + 1]) {
  bits += bits / kVecGuessExtra;
  if (bits / kVecLanes < kVecLeastLaneBits || pos / 8 >= kFastLaneLastRefill) return false;
  for (unsigned k = 0; k <= kVecLanes; ++k)
    guess[k] = k == 0 ? pos : static_cast<uint32_t>(std::min<uint64_t>(pos + bits * k / kVecLanes, 8 * kFastLaneLastRefill)) & ~7u;
  return true;
}

// The first batches of a lane also leave a mark after every lookup (fine
// marks): the lane before it ends a few lookups into them (kVecOverlapBytes
// and a batch's reach past its start, about 20 lookups of text), so that
// lane 0, where it stands on one, takes the lane's symbols at once instead
// of walking to the next batch's mark.
constexpr unsigned kVecFineBatches = 4;
constexpr unsigned kVecFineMarks = kVecFineBatches * kVecBatchLookups;
static_assert(kVecFineBatches < kVecMarks, "the batch marks go on past the fine ones");

// The lanes' state, and where each has been, in the caller's frame.
struct VecLanes {
  uint8_t scratch[kVecLanes][kVecScratchRoom];
  uint32_t markPos[kVecMarks][kVecLanes];
  uint32_t markCount[kVecMarks][kVecLanes];
  uint32_t endPos[kVecLanes], endCount[kVecLanes], marks[kVecLanes];
  uint32_t finePos[kVecFineMarks][kVecLanes];
  uint32_t fineCount[kVecFineMarks][kVecLanes];
  unsigned fineBatches[kVecLanes]; // the batches whose fine marks are the lane's own
  alignas(64) uint32_t outPos[kVecLanes];
  alignas(64) uint32_t at[kVecLanes], last[kVecLanes];
};

// Where a lane's marker is: the bits shifted out since the load.
TRELK_VECTOR_INLINE __m512i MarkerPlace(__m512i bits) {
  const __m512i lowest = _mm512_and_si512(bits, _mm512_sub_epi32(_mm512_setzero_si512(), bits));
  return _mm512_sub_epi32(_mm512_set1_epi32(31), _mm512_lzcnt_epi32(lowest));
}

// The lanes in registers, a group of kVecGroupLanes a register. at: the
// load byte; bits: the buffer with its marker, as Lane's, but of 32 bits;
// between batches the bits used since the load, which the next batch's
// first refill takes.
using VecWords = __m512i[kVecGroups];
using VecEntries = __m512i[kVecBatchLookups][kVecGroups];

// Each lane at its guess, with its bound, an empty scratch and its first mark.
TRELK_VECTOR_INLINE void VectorStart(const uint32_t (&guess)[kVecLanes + 1], VecLanes& v, VecWords& at,
                                     VecWords& bits) {
  alignas(64) uint32_t shift[kVecLanes];
  for (unsigned k = 0; k < kVecLanes; ++k) {
    v.at[k] = guess[k] >> 3;
    v.last[k] = std::min(guess[k + 1] / 8 + kVecOverlapBytes, kFastLaneLastRefill);
    v.outPos[k] = 0;
    v.markPos[0][k] = guess[k];
    v.markCount[0][k] = 0;
    shift[k] = guess[k] & 7;
  }
#pragma GCC unroll 8
  for (unsigned g = 0; g < kVecGroups; ++g) {
    at[g] = _mm512_load_si512(v.at + kVecGroupLanes * g);
    bits[g] = _mm512_load_si512(shift + kVecGroupLanes * g);
  }
}

// One batch of every lane: kVecRoundsPerBatch refills, each followed by
// kVecLookupsPerRefill lookups, the entries into e. In the first batches
// (the fine ones) also each lane's position and symbols after every lookup.
TRELK_VECTOR_INLINE void VectorBatch(const int* narrow, const int* in, unsigned batch, VecLanes& v, VecWords& at,
                                     VecWords& bits, VecEntries& e) {
  // The swap of each 4 bytes to the format's first-byte-highest order.
  const __m512i swap = _mm512_set_epi8(60, 61, 62, 63, 56, 57, 58, 59, 52, 53, 54, 55, 48, 49, 50, 51, 44, 45, 46, 47,
                                       40, 41, 42, 43, 36, 37, 38, 39, 32, 33, 34, 35, 28, 29, 30, 31, 24, 25, 26, 27,
                                       20, 21, 22, 23, 16, 17, 18, 19, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1,
                                       2, 3);
  const __m512i one = _mm512_set1_epi32(1), sixtyThree = _mm512_set1_epi32(63), seven = _mm512_set1_epi32(7);
  // The symbols of each lane so far, lookup by lookup, in the fine batches.
  const bool fine = batch < kVecFineBatches;
  __m512i run[kVecGroups];
  if (fine) {
#pragma GCC unroll 8
    for (unsigned g = 0; g < kVecGroups; ++g) run[g] = _mm512_load_si512(v.outPos + kVecGroupLanes * g);
  }
#pragma GCC unroll 8
  for (unsigned r = 0; r < kVecRoundsPerBatch; ++r) {
#pragma GCC unroll 8
    for (unsigned g = 0; g < kVecGroups; ++g) {
      const __m512i used = r == 0 ? bits[g] : MarkerPlace(bits[g]);
      at[g] = _mm512_add_epi32(at[g], _mm512_srli_epi32(used, 3));
      const __m512i loaded = _mm512_shuffle_epi8(_mm512_i32gather_epi32(at[g], in, 1), swap);
      bits[g] = _mm512_sllv_epi32(_mm512_or_si512(loaded, one), _mm512_and_si512(used, seven));
    }
#pragma GCC unroll 8
    for (unsigned i = 0; i < kVecLookupsPerRefill; ++i) {
#pragma GCC unroll 8
      for (unsigned g = 0; g < kVecGroups; ++g) {
        const __m512i x = _mm512_i32gather_epi32(_mm512_srli_epi32(bits[g], 32 - kFastBits), narrow, 4);
        bits[g] = _mm512_sllv_epi32(bits[g], _mm512_and_si512(_mm512_srli_epi32(x, 24), sixtyThree));
        e[r * kVecLookupsPerRefill + i][g] = x;
        if (fine) {
          const unsigned t = batch * kVecBatchLookups + r * kVecLookupsPerRefill + i;
          run[g] = _mm512_add_epi32(run[g], _mm512_srli_epi32(x, 30));
          _mm512_storeu_si512(v.finePos[t] + kVecGroupLanes * g,
                              _mm512_add_epi32(_mm512_slli_epi32(at[g], 3), MarkerPlace(bits[g])));
          _mm512_storeu_si512(v.fineCount[t] + kVecGroupLanes * g, run[g]);
        }
      }
    }
  }
}

// The turn of 8 lookups x 16 lanes (group g's entries): z[o] holds lanes o
// and 4 + o, z[4 + o] lanes 8 + o and 12 + o, 8 lookups each, in order.
TRELK_VECTOR_INLINE void VectorTurn(const VecEntries& e, unsigned g, __m512i (&z)[8]) {
  const __m512i pairLow = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i pairHigh = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  __m512i a[4], b[4], q[4][2];
#pragma GCC unroll 4
  for (unsigned p = 0; p < 4; ++p) {
    a[p] = _mm512_unpacklo_epi32(e[2 * p][g], e[2 * p + 1][g]);
    b[p] = _mm512_unpackhi_epi32(e[2 * p][g], e[2 * p + 1][g]);
  }
#pragma GCC unroll 2
  for (unsigned h = 0; h < 2; ++h) {
    q[0][h] = _mm512_unpacklo_epi64(a[2 * h], a[2 * h + 1]);
    q[1][h] = _mm512_unpackhi_epi64(a[2 * h], a[2 * h + 1]);
    q[2][h] = _mm512_unpacklo_epi64(b[2 * h], b[2 * h + 1]);
    q[3][h] = _mm512_unpackhi_epi64(b[2 * h], b[2 * h + 1]);
  }
#pragma GCC unroll 4
  for (unsigned o = 0; o < 4; ++o) {
    z[o] = _mm512_permutex2var_epi64(q[o][0], pairLow, q[o][1]);
    z[4 + o] = _mm512_permutex2var_epi64(q[o][0], pairHigh, q[o][1]);
  }
}

// Group g's symbols of one batch into their lanes' scratch (one byte
// compress and one store a lane), and each live lane's count moved on.
// Returns the group's lanes at fault (a slow entry, past the load bound or
// the scratch's end) as bits of the mask of all lanes.
TRELK_VECTOR_INLINE LaneMask VectorPutSymbols(const VecEntries& e, unsigned g, LaneMask done, const VecWords& at,
                                              VecLanes& v) {
  // The count byte of each narrow entry beside its every byte, and what it
  // must pass for the byte to be a symbol.
  const __m512i countAt = _mm512_set_epi8(15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3, 15, 15, 15, 15, 11,
                                          11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3, 15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7,
                                          7, 3, 3, 3, 3, 15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3);
  // Byte i of an entry is a symbol when its count (bits 30-31) exceeds i.
  const __m512i thresholds = _mm512_set1_epi32(static_cast<int>(0xff'bf'7f'3fu));
  static_assert(kNarrowMaxSymbols == 3, "three thresholds: counts 1, 2 and 3 above bits of up to 63");
  const __m512i scratchLast = _mm512_set1_epi32(static_cast<int>(kVecScratchLast));
  const auto live = static_cast<__mmask16>(~(done >> (kVecGroupLanes * g)));
  // A slow entry holds its lane, so the last lookup tells.
  const auto fault = static_cast<__mmask16>(
      _mm512_testn_epi32_mask(e[kVecBatchLookups - 1][g], e[kVecBatchLookups - 1][g]) |
      _mm512_cmpgt_epu32_mask(at[g], _mm512_load_si512(v.last + kVecGroupLanes * g)));
  __m512i z[8];
  VectorTurn(e, g, z);
#pragma GCC unroll 8
  for (unsigned w = 0; w < 8; ++w) {
    const unsigned k0 = kVecGroupLanes * g + (w & 3) + 8 * (w >> 2), k1 = k0 + 4;
    const __mmask64 m = _mm512_cmpgt_epu8_mask(_mm512_shuffle_epi8(z[w], countAt), thresholds);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.scratch[k0] + v.outPos[k0]),
                        _mm256_maskz_compress_epi8(static_cast<__mmask32>(m), _mm512_castsi512_si256(z[w])));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.scratch[k1] + v.outPos[k1]),
                        _mm256_maskz_compress_epi8(static_cast<__mmask32>(m >> 32), _mm512_extracti64x4_epi64(z[w], 1)));
  }
  // The symbols of each lane: the entries' counts added up. A lane that
  // is done decodes bit 0 again and again; its symbols land past its
  // end, where the next batch overwrites them.
  __m512i count = _mm512_srli_epi32(e[0][g], 30);
#pragma GCC unroll 8
  for (unsigned t = 1; t < kVecBatchLookups; ++t) count = _mm512_add_epi32(count, _mm512_srli_epi32(e[t][g], 30));
  const __m512i before = _mm512_load_si512(v.outPos + kVecGroupLanes * g);
  const __m512i after = _mm512_mask_add_epi32(before, live, before, count);
  _mm512_store_si512(v.outPos + kVecGroupLanes * g, after);
  return LaneMask{static_cast<__mmask16>(fault | _mm512_cmpgt_epu32_mask(after, scratchLast))}
         << (kVecGroupLanes * g);
}

// The fault pass after batch `batch`, the lanes standing at `pos`: each
// lane at fault takes one code through the pages, or is done (at its bound,
// its scratch's end, an end of the call, or a code that took it past its
// bound), its end and marks kept. Every lane then loads again where it
// stands; a done one at bit 0.
TRELK_VECTOR_INLINE void VectorFaults(const FastTable* table, const uint8_t* input, LaneMask fault, unsigned batch,
                                      unsigned marks, const VecWords& pos, VecLanes& v, VecWords& at, VecWords& bits,
                                      LaneMask& done) {
  alignas(64) uint32_t stand[kVecLanes];
#pragma GCC unroll 8
  for (unsigned g = 0; g < kVecGroups; ++g) {
    _mm512_store_si512(stand + kVecGroupLanes * g, pos[g]);
    _mm512_store_si512(v.at + kVecGroupLanes * g, at[g]);
  }
  for (LaneMask f = fault; f != 0; f &= f - 1) {
    const auto k = static_cast<unsigned>(__builtin_ctzll(f));
    uint32_t here = stand[k];
    bool finished = v.at[k] > v.last[k] || v.outPos[k] > kVecScratchLast;
    if (!finished) {
      uint8_t* out = v.scratch[k] + v.outPos[k];
      uint16_t ignored;
      finished = SlowCode(table->pages, input, here, out, ignored) || here / 8 > v.last[k];
      v.outPos[k] = static_cast<uint32_t>(out - v.scratch[k]);
    }
    if (finished) {
      v.endPos[k] = here;
      v.endCount[k] = v.outPos[k];
      v.marks[k] = marks;
      v.fineBatches[k] = batch + 1;
      done |= LaneMask{1} << k;
      here = 0;
    }
    stand[k] = here;
  }
  const __m512i seven = _mm512_set1_epi32(7);
#pragma GCC unroll 8
  for (unsigned g = 0; g < kVecGroups; ++g) {
    const __m512i p = _mm512_load_si512(stand + kVecGroupLanes * g);
    at[g] = _mm512_srli_epi32(p, 3);
    bits[g] = _mm512_and_si512(p, seven);
  }
}

// Runs the lanes until each is done: at its bound, its scratch's end, an
// end of the call in a code through the pages, or a restart past its bound.
TRELK_VECTOR_INLINE void VectorRun(const FastTable* table, const uint8_t* input,
                                   const uint32_t (&guess)[kVecLanes + 1], VecLanes& v) {
  const auto* const narrow = reinterpret_cast<const int*>(table->narrow);
  const auto* const in = reinterpret_cast<const int*>(input);
  VecWords at, bits;
  VectorStart(guess, v, at, bits);
  LaneMask done = 0;
  unsigned marks = 1;
  for (unsigned batch = 0; done != kVecAllLanes; ++batch) {
    VecEntries e;
    VectorBatch(narrow, in, batch, v, at, bits, e);
    LaneMask fault = 0;
#pragma GCC unroll 4
    for (unsigned g = 0; g < kVecGroups; ++g) fault |= VectorPutSymbols(e, g, done, at, v);
    fault &= ~done;
    VecWords pos;
#pragma GCC unroll 8
    for (unsigned g = 0; g < kVecGroups; ++g) {
      bits[g] = MarkerPlace(bits[g]);
      pos[g] = _mm512_add_epi32(_mm512_slli_epi32(at[g], 3), bits[g]);
    }
    if (marks < kVecMarks) {
#pragma GCC unroll 8
      for (unsigned g = 0; g < kVecGroups; ++g) _mm512_storeu_si512(v.markPos[marks] + kVecGroupLanes * g, pos[g]);
      std::memcpy(v.markCount[marks], v.outPos, sizeof v.outPos);
      ++marks;
    }
    if (__builtin_expect(fault != 0, 0)) VectorFaults(table, input, fault, batch, marks, pos, v, at, bits, done);
    // Done lanes start again at bit 0, well inside the bounds.
    if (done != 0) {
#pragma GCC unroll 8
      for (unsigned g = 0; g < kVecGroups; ++g) {
        const auto d = static_cast<__mmask16>(done >> (kVecGroupLanes * g));
        at[g] = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~d), at[g]);
        bits[g] = _mm512_maskz_mov_epi32(static_cast<__mmask16>(~d), bits[g]);
      }
    }
  }
}

// The one-lane decoder over the few codes up to `stop`, as OneLane goes
// (the same stop, at most one code past `stop`), but a lookup at a time:
// the codes of an entry that ends by `stop` at once, else one code.
TRELK_VECTOR_FUNCTION bool WalkTo(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out,
                                  uint16_t& result, uint32_t stop) {
  while (pos < stop) {
    if (pos / 8 <= kFastLoopLastRefill) {
      const uint64_t bits = Load64BE(input + pos / 8) << (pos & 7);
      const FastEntry e = table->fast[bits >> (64 - kFastBits)];
      if (e != 0 && pos + FastEntry_Bits(e) <= stop) {
        StoreSymbols(out, e);
        out += FastEntry_Count(e);
        pos += FastEntry_Bits(e);
        continue;
      }
    }
    if (SlowCode(table->pages, input, pos, out, result)) return true;
  }
  return false;
}

// The chunk through the vector lanes, then lane by lane onto each one's
// marks as Lanes does. Returns like OneLane; false leaves (pos, out) where
// the one-lane decoder goes on.
TRELK_VECTOR_FUNCTION bool VectorLanes(const FastTable* table, const uint8_t* input,
                                       const uint32_t (&guess)[kVecLanes + 1], uint32_t& pos, uint8_t*& out,
                                       uint16_t& result) {
  // 48 lanes read 48 places of the chunk at once, which no prefetcher
  // follows: the chunk is asked for before they start.
  for (uint32_t at = guess[0] / 8; at < guess[kVecLanes] / 8 + kVecOverlapBytes; at += 64)
    _mm_prefetch(reinterpret_cast<const char*>(input + at), _MM_HINT_T0);
  VecLanes v;
  VectorRun(table, input, guess, v);
  for (unsigned k = 0; k < kVecLanes; ++k) {
    // A fine mark where lane 0 stands (a lane's positions only grow until
    // it is done); else a walk onto a batch's mark.
    const unsigned fine = std::min(v.fineBatches[k], kVecFineBatches) * kVecBatchLookups;
    unsigned f = 0;
    while (f < fine && v.finePos[f][k] < pos) ++f;
    if (f < fine && v.finePos[f][k] == pos) {
      const uint32_t from = v.fineCount[f][k];
      std::memcpy(out, v.scratch[k] + from, v.endCount[k] - from);
      out += v.endCount[k] - from;
      pos = v.endPos[k];
      continue;
    }
    for (unsigned j = 0; j <= v.marks[k]; ++j) {
      const uint32_t at = j < v.marks[k] ? v.markPos[j][k] : v.endPos[k];
      if (at < pos) continue;
      if (at > pos && WalkTo(table, input, pos, out, result, at)) return true;
      if (at == pos) {
        const uint32_t from = j < v.marks[k] ? v.markCount[j][k] : v.endCount[k];
        std::memcpy(out, v.scratch[k] + from, v.endCount[k] - from);
        out += v.endCount[k] - from;
        pos = v.endPos[k];
        break;
      }
    }
  }
  return false;
}

} // namespace

// Where the lanes lose (measured): narrow entries that take much fewer bits
// than the fast ones (codes of 1-3 bits), and codes nearly all of one
// length, on which a lane started at a guessed bit seldom falls into step.
// There the scalar lanes decode the chunk.
constexpr uint32_t kVecLeastNarrowShare = kFastShareOne * 85 / 100;
constexpr uint32_t kVecMostLengthShare = kFastShareOne * 90 / 100;
// A table's codes over a whole file can be the other kind for some of its
// chunks (a file of text and pictures end to end): the previous chunk's
// bits a byte, which its length gives, tell them apart too (the bounds
// measured: see the lever table above).
constexpr uint32_t kVecLeastPreviousLength = kBlockBytes * 2 / 8;     // 2 bits a byte
constexpr uint32_t kVecMostPreviousLength = kBlockBytes * 33 / 32;    // 8.25 bits a byte
bool VectorPays(const FastTable* table, uint32_t previousLength) {
  return table->narrowShare >= kVecLeastNarrowShare && table->lengthShare <= kVecMostLengthShare &&
         (previousLength == 0 ||
          (previousLength >= kVecLeastPreviousLength && previousLength <= kVecMostPreviousLength));
}

// The chunk in passes of the vector lanes: the first over the previous
// chunk's bits (or a full chunk's for the first), each further one over
// what the symbols so far say a full block has left, until the lanes no
// longer pay; then the one-lane decoder to the end.
TRELK_VECTOR_FUNCTION void DecodeChunkVector(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out,
                                             uint16_t& result, uint32_t previousLength) {
  const uint8_t* const output = out;
  uint64_t bits = previousLength > 0 ? uint64_t{8} * previousLength : uint64_t{2} * table->splitBit;
  uint32_t guess[kVecLanes + 1];
  while (VectorGuesses(pos, bits, guess)) {
    const uint32_t from = pos;
    if (VectorLanes(table, input, guess, pos, out, result)) return;
    const auto count = static_cast<uint32_t>(out - output);
    if (pos <= from || count >= kBlockBytes) break;
    bits = uint64_t{kBlockBytes - count} * pos / count;
  }
  OneLane(table, input, pos, out, result, UINT32_MAX);
}

#undef TRELK_VECTOR_INLINE
#undef TRELK_VECTOR_FUNCTION
#undef TRELK_VECTOR_TARGET

} // namespace trelk::fast

#endif // __x86_64__
