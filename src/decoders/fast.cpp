// SPDX-License-Identifier: MIT
// The fast decoder. Three ideas, one for each cost of the table decoders:
//   - one lookup for a run of codes: a 64-bit bit buffer and a table of
//     12-bit lookups (fast_table.h), each giving every code that ends
//     inside those bits, up to 6, put out with one 8-byte write;
//   - no test per byte: one branch-free 8-byte refill per four lookups,
//     while the refills stay well inside the input area;
//   - four lookups in flight: a lookup waits for the one before it, so
//     lanes 1 to 3 decode the other quarters of a chunk at the same time as
//     lane 0 decodes the first (Lanes), their lookups in between its.
// Everything else (codes too long for one lookup, the end code, unfilled
// entries, the last bytes before the input bound) is one code at a time
// through the decode table's pages (SlowCode), stepping exactly as the
// threaded decoder steps, so that the count and the result agree with it on
// every chunk (decoders.h). The parts meet at code boundaries, where the
// threaded decoder's whole state follows from the bit position: current
// byte pos / 8, bit pos % 8, root page, next fetch from byte pos / 8 + 3.
//
// A lane past the first cannot know where a code starts, so it starts at a
// guess (a quarter point of the previous chunk, else of the full chunk the
// table's codes make: FastTable::splitBit) and is checked, not trusted: its
// symbols count only from a position where the lane before it, taken over
// at the end, stands at a code's start and this lane had stood at one too.
// From there both take the same codes, so the decode copies the lane's
// symbols and goes on from where it stopped. A lane that never falls into
// step costs only its share of the loop; the code before it is then decoded
// one lane at a time.
//
// On a processor with AVX-512 the same scheme runs 48 lanes in vector
// registers, their lookups by gathers (the vector build, fast_vector.cpp),
// for the tables and chunks it was measured to pay on; the scalar builds
// stay as they are and decode everything else. The processor is asked once
// (common/cpu_features.h).
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "codec/fast_table.h"
#include "common/cpu_features.h"
#include "decoders/decoders.h"
#include "decoders/fast_internal.h"

namespace trelk {

namespace fast {

bool SlowCode(const uint8_t* pages, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result) {
  uint32_t at = pos, page = 0;
  for (;;) {
    const uint32_t cur = at >> 3, p = at & 7;
    // cur <= kDecodeInputArea - 3 here: a step onto byte kDecodeInputArea - 2
    // would have stopped at the bound instead.
    assert(cur + 3 <= kDecodeInputArea);
    const uint32_t window = (uint32_t{input[cur]} << 8) | input[cur + 1];
    const uint32_t entry = page * 256 + ((window >> (8 - p)) & 0xff);
    const uint8_t action = pages[entry], operand = pages[entry + 256];
    const bool fetches = cur + 3 == kDecodeInputArea;
    if (action <= CCodec_EmitAction(8) && action % kActionStride == 0) {
      const uint32_t n = action / kActionStride + 1u;
      if (p + n >= 8 && fetches) break;
      *out++ = operand;
      pos = at + n;
      return false;
    }
    if (action != kActionDescend) {
      // The end action, or a byte no built table holds, which the threaded
      // decoder also takes as one. The end code's last bit in the current
      // byte (r - 1 <= 7 - p) leaves the window's low byte out of the chunk.
      result = static_cast<uint16_t>(cur + 3 - (7 - p >= operand ? 1 : 0));
      return true;
    }
    if (fetches) break;
    page = operand;
    at += 8;
  }
  result = static_cast<uint16_t>(kDecodeInputArea);
  return true;
}

namespace {

// Where a lane has been: its bit position after each of its first rounds,
// and how many symbols it had written by then.
struct Mark {
  uint32_t pos;
  uint32_t count;
};
constexpr unsigned kMarks = 40;
constexpr unsigned kMarkRounds = 32; // rounds that leave a mark: a lane falls into step in a few codes
constexpr uint32_t kLaneScratchBytes = kBlockBytes / 2;
constexpr uint32_t kJunkBytes = 1024;
static_assert(kMarkRounds + 2 <= kMarks, "the start, the rounds and the end");

// Calls f(std::integral_constant<unsigned, k>) for k = 0 .. N-1, so that
// every lane is named by a constant and stays in registers.
template <unsigned N, unsigned K = 0, class F>
inline __attribute__((always_inline)) void ForLanes(F&& f) {
  if constexpr (K < N) {
    f(std::integral_constant<unsigned, K>{});
    ForLanes<N, K + 1>(f);
  }
}

// The chunk in N lanes at once: lane 0, the real one, from bit 0 into the
// output; lane k from guess[k] into its scratch. Each runs to the bound of
// its part (kFastRoundReach bits before the next lane's start; the input
// bound for the last), its end code or the end of its scratch, and then
// waits, restarted from bit 0 into junk so that its slot in the loop costs
// no test, until every lane is done. Then lane 0 goes on alone up to each
// lane's marks in turn: where it stands on one, it takes over the lane's
// symbols from there and its end position. Returns like OneLane; false

// The state of N lanes over one chunk: lane 0, the real one, from bit 0
// into the output; lane k from guess[k] into its scratch. Each runs to the
// bound of its part (kFastRoundReach bits before the next lane's start; the
// input bound for the last), its end code or the end of its scratch, and
// then waits, restarted from bit 0 into junk so that its slot in the loop
// costs no test, until every lane is done.
template <unsigned N>
struct LaneSet {
  static_assert(N >= 2);
  uint8_t scratch[N - 1][kLaneScratchBytes + kFastOutputScratch];
  uint8_t junk[kJunkBytes + kFastOutputScratch];
  Mark marks[N - 1][kMarks];
  unsigned marked[N - 1];
  const uint8_t* last[N];
  uint8_t* outLast[N];
  bool done[N] = {};
  uint32_t donePos = 0;
  uint8_t* doneOut = nullptr;
  unsigned waiting = 0;
  const uint8_t* waitLast;
  uint8_t* junkLast;
  Lane lane[N];
};

// A round's symbols and the one a code through the pages adds.
constexpr uint32_t kLaneOutSlack = kFastRoundsPerTest * kFastLookupsPerRefill * kFastMaxSymbols + 1;

template <unsigned N>
inline __attribute__((always_inline)) void LanesStart(LaneSet<N>& s, const uint8_t* input, const uint32_t (&guess)[N],
                                                      uint8_t* out) {
  ForLanes<N>([&](auto k) {
    assert(guess[k] / 8 <= kFastLaneLastRefill && (k == 0 || guess[k] >= guess[k - 1]));
    Start(s.lane[k], input, guess[k]);
    if constexpr (k + 1 < N) {
      s.last[k] = input + std::min(guess[k + 1] / 8 - DivCeil(kFastRoundReach, 8), kFastLaneLastRefill);
    } else {
      s.last[k] = input + kFastLaneLastRefill;
    }
    if constexpr (k == 0) {
      s.lane[k].out = out;
      s.outLast[k] = out + kDecodeOutputArea; // never met: lane 0's symbols are fewer than its bits
    } else {
      s.lane[k].out = s.scratch[k - 1];
      s.outLast[k] = s.scratch[k - 1] + kLaneScratchBytes - kLaneOutSlack;
      s.marks[k - 1][0] = {guess[k], 0};
      s.marked[k - 1] = 1;
    }
  });
  s.waitLast = s.last[0];
  s.junkLast = s.junk + kJunkBytes - kLaneOutSlack;
}

// Lane k is done: lane 0 keeps where it stopped, the others a last mark.
// It then waits.
template <unsigned N, unsigned K>
inline __attribute__((always_inline)) void LanesFinish(LaneSet<N>& s, std::integral_constant<unsigned, K> k,
                                                       const uint8_t* input, uint32_t at) {
  if (!s.done[k]) {
    s.done[k] = true;
    ++s.waiting;
    if constexpr (k == 0) {
      s.donePos = at;
      s.doneOut = s.lane[0].out;
    } else {
      s.marks[k - 1][s.marked[k - 1]++] = {at, static_cast<uint32_t>(s.lane[k].out - s.scratch[k - 1])};
    }
  }
  Start(s.lane[k], input, 0);
  s.lane[k].out = s.junk;
  s.last[k] = s.waitLast;
  s.outLast[k] = s.junkLast;
}

// The rounds of every lane, from round `round` on, until a test finds a
// slow entry or a bound in some lane; e holds each lane's last entry.
//
// Why it looks like this: a lookup waits for the one before it (shift,
// table read, shift), about 8 cycles, so one lane alone is latency bound;
// the other lanes' lookups fill the wait, and with four lanes the loop is
// bound by its instructions instead (3, 5 and 6 lanes measured slower).
// Four lookups a lane are what the bits after a refill allow; one test
// every kFastRoundsPerTest rounds covers every lane's slow entries and
// bounds, and is almost never taken. The rounds work on a copy of the lanes
// that nothing else sees, every lane named by a constant (ForLanes), so that
// its three words stay in registers; the rest of the loop works on
// `s.lane`. Measured and left out: 11-bit lookups, with four or five a
// refill, and 10-bit with five (text 5-25 % slower, near-8-bit data no
// faster); four rounds a test (no change); a mark after every round of the
// whole part (390 rounds, not 32): fireworks.jpeg and paper-100k.pdf no
// faster (0.97-1.0, one core, 2 runs); the one-lane decoder alone on tables
// of codes nearly all of one length (lengthShare over 90 %): fireworks.jpeg
// at 0.41 of the four lanes. So the lanes fall into step on near-8-bit codes
// too, and early; what bounds them there is one symbol a lookup (two 8-bit
// codes need a 16-bit lookup, whose 256 KiB of narrow entries would not stay
// in the first-level cache: not tried).
template <unsigned N>
inline __attribute__((always_inline)) void LanesRounds(LaneSet<N>& s, const uint8_t* input, const FastEntry* fast,
                                                       unsigned& round, FastEntry (&e)[N]) {
  Lane x[N];
  ForLanes<N>([&](auto k) __attribute__((always_inline)) { x[k] = s.lane[k]; });
  for (;; ++round) {
    // A slow entry met before the last round keeps its lane where it is
    // (the refill in between keeps the position), so the last round's
    // entries tell.
#pragma GCC unroll 4
    for (unsigned r = 0; r < kFastRoundsPerTest; ++r) {
      if (r > 0) ForLanes<N>([&](auto k) __attribute__((always_inline)) { Refill(x[k], input); });
#pragma GCC unroll 8
      for (unsigned i = 0; i < kFastLookupsPerRefill; ++i)
        ForLanes<N>([&](auto k) __attribute__((always_inline)) { e[k] = Step(x[k], fast); });
    }
    bool go = true;
    ForLanes<N>([&](auto k) __attribute__((always_inline)) {
      go = go && e[k] != 0 && x[k].at <= s.last[k] && x[k].out <= s.outLast[k];
    });
    if (__builtin_expect(!go, 0)) break;
    ForLanes<N>([&](auto k) __attribute__((always_inline)) { Refill(x[k], input); });
    if (round < kMarkRounds) {
      ForLanes<N>([&](auto k) __attribute__((always_inline)) {
        if constexpr (k > 0) {
          if (!s.done[k])
            s.marks[k - 1][s.marked[k - 1]++] = {Position(x[k], input),
                                                 static_cast<uint32_t>(x[k].out - s.scratch[k - 1])};
        }
      });
    }
  }
  ForLanes<N>([&](auto k) __attribute__((always_inline)) { s.lane[k] = x[k]; });
}

// The fault pass: a slow entry or a bound in some lane, so each lane at
// fault takes one code through the pages or is done; every lane starts
// again where it stands. True when lane 0 met the end of the call (result
// set).
template <unsigned N>
inline __attribute__((always_inline)) bool LanesFaults(LaneSet<N>& s, const FastTable* table, const uint8_t* input,
                                                       const FastEntry (&e)[N], uint16_t& result) {
  bool ended = false;
  ForLanes<N>([&](auto k) {
    if (ended) return;
    uint32_t at = Position(s.lane[k], input);
    if (s.lane[k].at > s.last[k] || s.lane[k].out > s.outLast[k]) {
      LanesFinish(s, k, input, at);
      return;
    }
    if (e[k] == 0) {
      if (LaneSlowCode(table, input, at, s.lane[k], result)) {
        if (k == 0 && !s.done[0]) {
          ended = true;
          return;
        }
        LanesFinish(s, k, input, at);
        return;
      }
      if (input + at / 8 > s.last[k]) { // a long code took it past its bound (kFastLaneLastRefill)
        LanesFinish(s, k, input, at);
        return;
      }
    }
    Start(s.lane[k], input, at);
    if constexpr (k > 0) {
      if (!s.done[k] && s.marked[k - 1] < kMarks - 1)
        s.marks[k - 1][s.marked[k - 1]++] = {at, static_cast<uint32_t>(s.lane[k].out - s.scratch[k - 1])};
    }
  });
  return ended;
}

// The stitch: lane 0 alone from where it stopped up to each lane's marks in
// turn; where it stands on one, it takes over the lane's symbols from there
// and its end position. Returns like OneLane.
template <unsigned N>
inline __attribute__((always_inline)) bool LanesStitch(const LaneSet<N>& s, const FastTable* table,
                                                       const uint8_t* input, uint32_t& pos, uint8_t*& out,
                                                       uint16_t& result) {
  pos = s.donePos;
  out = s.doneOut;
  for (unsigned k = 1; k < N; ++k) {
    const Mark* const m = s.marks[k - 1];
    const unsigned n = s.marked[k - 1];
    for (unsigned j = 0; j < n; ++j) {
      if (m[j].pos < pos) continue;
      if (m[j].pos > pos && OneLane(table, input, pos, out, result, m[j].pos)) return true;
      if (m[j].pos == pos) {
        const uint32_t from = m[j].count, to = m[n - 1].count;
        std::memcpy(out, s.scratch[k - 1] + from, to - from);
        out += to - from;
        pos = m[n - 1].pos;
        break;
      }
    }
  }
  return false;
}

// The chunk in N lanes at once (LaneSet), until every lane is done; then
// the stitch. Returns like OneLane; false leaves (pos, out) where the
// one-lane decoder goes on.
template <unsigned N>
inline __attribute__((always_inline)) bool Lanes(const FastTable* table, const uint8_t* input,
                                                 const uint32_t (&guess)[N], uint32_t& pos, uint8_t*& out,
                                                 uint16_t& result) {
  LaneSet<N> s;
  LanesStart(s, input, guess, out);
  for (unsigned round = 0;;) {
    FastEntry e[N];
    LanesRounds(s, input, table->fast, round, e);
    ++round;
    if (LanesFaults(s, table, input, e, result)) {
      out = s.lane[0].out;
      return true;
    }
    if (s.waiting == N) break;
  }
  return LanesStitch(s, table, input, pos, out, result);
}


// Where lanes 1..N-1 start: the quarter points of the previous chunk, or of
// a full chunk of the table's codes for the first; 0 for none (a chunk too
// short for lanes to pay).
constexpr unsigned kLanes = 4;
constexpr uint32_t kLeastLaneBits = 8 * 128;

bool Guesses(const FastTable* table, uint32_t previousLength, uint32_t (&guess)[kLanes]) {
  const uint64_t chunkBits = previousLength > 0 ? uint64_t{8} * previousLength : uint64_t{2} * table->splitBit;
  if (chunkBits / kLanes < kLeastLaneBits) return false;
  for (unsigned k = 0; k < kLanes; ++k)
    guess[k] = static_cast<uint32_t>(std::min<uint64_t>(chunkBits * k / kLanes, 8 * kFastLaneLastRefill));
  return true;
}

// The whole decode of one chunk, compiled twice: for any x86-64 and with
// BMI1/BMI2 and MOVBE, whose shifts by a register leave the count register
// free (a move and a register a lookup) and whose byte-swapping load makes a
// refill one instruction shorter. The processor is asked once.
inline __attribute__((always_inline)) void DecodeChunk(const FastTable* table, const uint8_t* input, uint32_t& pos,
                                                       uint8_t*& out, uint16_t& result, uint32_t previousLength) {
  uint32_t guess[kLanes];
  if (!(Guesses(table, previousLength, guess) && Lanes<kLanes>(table, input, guess, pos, out, result)))
    OneLane(table, input, pos, out, result, UINT32_MAX);
}

void DecodeChunkPlain(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result,
                      uint32_t previousLength) {
  DecodeChunk(table, input, pos, out, result, previousLength);
}

#if defined(__x86_64__)
#define TRELK_BMI2_TARGET "bmi,bmi2,movbe"
__attribute__((target(TRELK_BMI2_TARGET))) void DecodeChunkBmi2(const FastTable* table, const uint8_t* input,
                                                                 uint32_t& pos, uint8_t*& out, uint16_t& result,
                                                                 uint32_t previousLength) {
  DecodeChunk(table, input, pos, out, result, previousLength);
}
#undef TRELK_BMI2_TARGET
#endif

} // namespace

} // namespace fast

uint16_t FastDecode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                    uint32_t previousLength) {
  using namespace fast;
  assert(decodeTable.fastReady && decodeTable.fast);
  const FastTable* const table = decodeTable.fast.get();
  uint8_t* out = output;
  uint32_t pos = 0; // bit position of the next code
  uint16_t result = 0;
  const CpuChoice choice = CpuFeatures_Choice();
  switch (choice.build) {
#if defined(__x86_64__)
    case CpuBuild::kVector:
      // The vector lanes where they pay, or everywhere when a test says so.
      if (choice.forced || VectorPays(table, previousLength)) {
        DecodeChunkVector(table, input, pos, out, result, previousLength);
      } else {
        DecodeChunkBmi2(table, input, pos, out, result, previousLength);
      }
      break;
    case CpuBuild::kBmi2: DecodeChunkBmi2(table, input, pos, out, result, previousLength); break;
#endif
    default: DecodeChunkPlain(table, input, pos, out, result, previousLength); break;
  }
  *count = static_cast<uint32_t>(out - output);
  return result;
}

} // namespace trelk
