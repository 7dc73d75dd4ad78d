// SPDX-License-Identifier: MIT
// What the builds of the fast decoder share (fast.cpp: the scalar lanes and
// the choice of build; fast_vector.cpp: the AVX-512 lanes): a lane's bit
// buffer, its bounds, the code-at-a-time step through the pages and the
// one-lane decoder. The design argument is at the top of fast.cpp.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "codec/fast_table.h"
#include "common/byte_order.h"
#include "decoders/decoders.h"

namespace trelk::fast {

inline uint64_t Load64BE(const uint8_t* p) { return ByteOrder_Load64BE(p); }

// The entry's symbols are its low bytes, first symbol lowest (fast_table.h).
inline void StoreSymbols(uint8_t* p, FastEntry v) { ByteOrder_Store64LE(p, v); }

constexpr uint32_t DivCeil(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

// A lane's bit buffer is 8 bytes loaded from the byte of its next bit, with
// the lowest bit replaced by a 1 (the marker) and shifted so that the next
// bit is bit 63: the marker's place, its trailing zeros, counts the bits
// used since the load, so a lane is three registers (buffer, load byte,
// output) and a refill needs no count of its own.
constexpr uint32_t kFastLoadBytes = 8;
constexpr uint32_t kFastLoadShiftMax = 7;                   // the next bit's place in its byte
constexpr uint32_t kFastLookupsPerRefill = 4;
constexpr uint32_t kFastRoundBits = kFastLookupsPerRefill * kFastBits; // most bits of one round
// Bits that a round can reach past its load byte's first bit.
constexpr uint32_t kFastRoundReach = kFastLoadShiftMax + kFastRoundBits;
static_assert(kFastRoundReach <= 8 * kFastLoadBytes - 1, "a round's lookups stay below the marker");

// Why the bounds look like this: a refill loads the 8 bytes from its load
// byte L; the codes of the round after it end by bit 8 L + kFastRoundReach.
// The threaded decoder stops where its window would move onto byte
// A - kDecodeInputSlack (A the input area), so no code may end past that
// byte's first bit: L <= kFastLoopLastRefill keeps both the load and the
// codes inside.
constexpr uint32_t kFastLoopLastRefill = kDecodeInputArea - kDecodeInputSlack - DivCeil(kFastRoundReach, 8);
static_assert(8 * kFastLoopLastRefill + kFastRoundReach <= 8 * (kDecodeInputArea - kDecodeInputSlack),
              "the codes a round takes end before the byte whose fetch stops the threaded decoder");
static_assert(kFastLoopLastRefill + kFastLoadBytes <= kDecodeInputArea, "a refill reads inside the input area");
// The lanes of the loop in Lanes are tested every kFastRoundsPerTest rounds,
// with refills in between that no test guards: each moves the load byte on
// by at most kFastRoundReach / 8 bytes. A lane passes a test with its load
// byte at or before its bound (kFastLaneLastRefill at most), so its refills
// up to the next test stay at or below kFastLoopLastRefill. A lane stopped
// at a test starts again where it stands: at most a round's reach past its
// load byte, one refill fewer before the next test, which the same sum
// covers; but a code through the pages before that start can take it
// kMaxCodeBits further, and a refill from there could pass the input area,
// so a lane that such a code leaves past its bound is done.
constexpr uint32_t kFastRoundsPerTest = 2;
constexpr uint32_t kFastLaneLastRefill = kFastLoopLastRefill - kFastRoundsPerTest * (kFastRoundReach / 8);
static_assert(kFastLaneLastRefill + kFastRoundsPerTest * (kFastRoundReach / 8) <= kFastLoopLastRefill,
              "the refills between two tests load inside the bound");

// One code from bit position `pos`, through the pages, as the threaded
// decoder takes it: the same index, the same fetches and the same test at
// the input bound. Returns false after an emit (pos, out moved on); true
// One code from bit position `pos`, through the pages, as the threaded
// decoder takes it: the same index, the same fetches and the same test at
// the input bound. Returns false after an emit (pos, out moved on); true
// when the call ends, with its `result` (pos, out untouched).
bool SlowCode(const uint8_t* pages, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result);

struct Lane {
  uint64_t bits;     // the next bit in bit 63, the marker below the loaded bits
  const uint8_t* at; // the load byte
  uint8_t* out;
};

// REQUIRES: pos / 8 <= kFastLoopLastRefill.
inline void Start(Lane& l, const uint8_t* input, uint32_t pos) {
  assert(pos / 8 <= kFastLoopLastRefill);
  l.at = input + (pos >> 3);
  l.bits = (Load64BE(l.at) | 1) << (pos & 7);
}

// The load byte of the next refill.
inline const uint8_t* NextLoad(const Lane& l) { return l.at + (__builtin_ctzll(l.bits) >> 3); }

// REQUIRES: NextLoad(l) <= input + kFastLoopLastRefill.
inline void Refill(Lane& l, [[maybe_unused]] const uint8_t* input) {
  const unsigned used = static_cast<unsigned>(__builtin_ctzll(l.bits));
  l.at += used >> 3;
  assert(l.at <= input + kFastLoopLastRefill);
  l.bits = (Load64BE(l.at) | 1) << (used & 7);
}

inline uint32_t Position(const Lane& l, const uint8_t* input) {
  return static_cast<uint32_t>(8 * (l.at - input)) + static_cast<uint32_t>(__builtin_ctzll(l.bits));
}

// One lookup: the codes that end in the next kFastBits bits. A slow entry
// uses no bits and leaves `out` where it was (the symbols written there are
// scratch, kFastOutputScratch bytes at most).
inline FastEntry Step(Lane& l, const FastEntry* fast) {
  const FastEntry e = fast[l.bits >> (64 - kFastBits)];
  StoreSymbols(l.out, e);
  l.out += FastEntry_Count(e);
  l.bits <<= (e >> 48) & 63; // FastEntry_Bits: the count above byte 6 does not reach the 6 bits
  return e;
}

// One code through the pages for a lane, its state in registers around it.
inline bool LaneSlowCode(const FastTable* table, const uint8_t* input, uint32_t& pos, Lane& l, uint16_t& result) {
  uint8_t* out = l.out;
  const bool ends = SlowCode(table->pages, input, pos, out, result);
  l.out = out;
  return ends;
}

// The one-lane decoder from (pos, out), until the call ends (true, with
// `result`) or, for a `stop` short of the chunk's end, until pos >= stop
// (false), having passed it by one code at most.
inline __attribute__((always_inline)) bool OneLane(const FastTable* table, const uint8_t* input, uint32_t& pos,
                                                   uint8_t*& out, uint16_t& result, uint32_t stop) {
  // The codes of a round from a load byte up to `last` end before `stop`,
  // so the code-at-a-time walk meets every code boundary near it.
  const uint32_t reach = DivCeil(kFastRoundReach, 8);
  const uint32_t lastByte = std::min(kFastLoopLastRefill, stop / 8 >= reach ? stop / 8 - reach : 0);
  const uint8_t* const last = input + lastByte;
  Lane l;
  l.out = out;
  while (pos < stop) {
    if (lastByte > 0 && input + (pos >> 3) <= last) {
      Start(l, input, pos);
      for (;;) {
        // kFastLookupsPerRefill lookups of at most kFastBits bits each. A
        // slow entry uses no bits, so once met it is met again by every
        // lookup after it: the last one tells.
        for (unsigned i = 0; i + 1 < kFastLookupsPerRefill; ++i) Step(l, table->fast);
        if (Step(l, table->fast) == 0 || NextLoad(l) > last) break;
        Refill(l, input);
      }
      pos = Position(l, input);
      if (pos >= stop) break;
    }
    if (LaneSlowCode(table, input, pos, l, result)) {
      out = l.out;
      return true;
    }
  }
  out = l.out;
  return false;
}


#if defined(__x86_64__)
// The vector build (fast_vector.cpp), for a processor that runs
// CpuBuild::kVector.
// Whether its lanes pay on this table and after a chunk of previousLength.
bool VectorPays(const FastTable* table, uint32_t previousLength);
// The chunk from bit 0 into `out`, until the call ends with `result`.
void DecodeChunkVector(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result,
                       uint32_t previousLength);
#endif

} // namespace trelk::fast
