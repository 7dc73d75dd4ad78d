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
// registers, their lookups by gathers (the vector build, below), for the
// tables and chunks it was measured to pay on; the scalar builds stay as they
// are and decode everything else.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decoders/decoders.h"
#include "decoders/decoders_testing.h"
#include "codec/fast_table.h"
#include "common/byte_order.h"
#include "common/x86_intrinsics.h"

namespace trelk {

namespace {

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
// when the call ends, with its `result` (pos, out untouched).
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
// leaves (pos, out) where the one-lane decoder goes on.
template <unsigned N>
inline __attribute__((always_inline)) bool Lanes(const FastTable* table, const uint8_t* input,
                                                 const uint32_t (&guess)[N], uint32_t& pos, uint8_t*& out,
                                                 uint16_t& result) {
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
  const FastEntry* const fast = table->fast;
  Lane lane[N];

  ForLanes<N>([&](auto k) {
    assert(guess[k] / 8 <= kFastLaneLastRefill && (k == 0 || guess[k] >= guess[k - 1]));
    Start(lane[k], input, guess[k]);
    if constexpr (k + 1 < N) {
      last[k] = input + std::min(guess[k + 1] / 8 - DivCeil(kFastRoundReach, 8), kFastLaneLastRefill);
    } else {
      last[k] = input + kFastLaneLastRefill;
    }
    if constexpr (k == 0) {
      lane[k].out = out;
      outLast[k] = out + kDecodeOutputArea; // never met: lane 0's symbols are fewer than its bits
    } else {
      lane[k].out = scratch[k - 1];
      // A round's symbols and the one a code through the pages adds.
      outLast[k] = scratch[k - 1] + kLaneScratchBytes - kFastRoundsPerTest * kFastLookupsPerRefill * kFastMaxSymbols - 1;
      marks[k - 1][0] = {guess[k], 0};
      marked[k - 1] = 1;
    }
  });
  const uint8_t* const waitLast = last[0];
  uint8_t* const junkLast = junk + kJunkBytes - kFastRoundsPerTest * kFastLookupsPerRefill * kFastMaxSymbols - 1;

  // A lane is done: lane 0 keeps where it stopped, the others a last mark.
  // It then waits.
  auto finish = [&](auto k, uint32_t at) {
    if (!done[k]) {
      done[k] = true;
      ++waiting;
      if constexpr (k == 0) {
        donePos = at;
        doneOut = lane[0].out;
      } else {
        marks[k - 1][marked[k - 1]++] = {at, static_cast<uint32_t>(lane[k].out - scratch[k - 1])};
      }
    }
    Start(lane[k], input, 0);
    lane[k].out = junk;
    last[k] = waitLast;
    outLast[k] = junkLast;
  };

  for (unsigned round = 0;;) {
    // Why it looks like this: a lookup waits for the one before it (shift,
    // table read, shift), about 8 cycles, so one lane alone is latency
    // bound; the other lanes' lookups fill the wait, and with four lanes the
    // loop is bound by its instructions instead (3, 5 and 6 lanes measured
    // slower). Four lookups a lane are what the bits after a refill allow;
    // one test every kFastRoundsPerTest rounds covers every lane's slow
    // entries and bounds, and is almost never taken. The rounds work on a
    // copy of the lanes that nothing else sees, every lane named by a
    // constant (ForLanes), so that its three words stay in registers; the
    // rest of the loop works on `lane`. Measured and left out: 11-bit
    // lookups, with four or five a refill, and 10-bit with five (text 5-25 %
    // slower, near-8-bit data no faster); four rounds a test (no change).
    FastEntry e[N];
    {
      Lane x[N];
      ForLanes<N>([&](auto k) __attribute__((always_inline)) { x[k] = lane[k]; });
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
          go = go && e[k] != 0 && x[k].at <= last[k] && x[k].out <= outLast[k];
        });
        if (__builtin_expect(!go, 0)) break;
        ForLanes<N>([&](auto k) __attribute__((always_inline)) { Refill(x[k], input); });
        if (round < kMarkRounds) {
          ForLanes<N>([&](auto k) __attribute__((always_inline)) {
            if constexpr (k > 0) {
              if (!done[k])
                marks[k - 1][marked[k - 1]++] = {Position(x[k], input),
                                                 static_cast<uint32_t>(x[k].out - scratch[k - 1])};
            }
          });
        }
      }
      ForLanes<N>([&](auto k) __attribute__((always_inline)) { lane[k] = x[k]; });
    }
    ++round;
    // A slow entry or a bound in some lane: each lane at fault takes one
    // code through the pages or is done; every lane starts again where it
    // stands.
    bool ended = false;
    ForLanes<N>([&](auto k) {
      if (ended) return;
      uint32_t at = Position(lane[k], input);
      if (lane[k].at > last[k] || lane[k].out > outLast[k]) {
        finish(k, at);
        return;
      }
      if (e[k] == 0) {
        if (LaneSlowCode(table, input, at, lane[k], result)) {
          if (k == 0 && !done[0]) {
            ended = true;
            return;
          }
          finish(k, at);
          return;
        }
        if (input + at / 8 > last[k]) { // a long code took it past its bound (kFastLaneLastRefill)
          finish(k, at);
          return;
        }
      }
      Start(lane[k], input, at);
      if constexpr (k > 0) {
        if (!done[k] && marked[k - 1] < kMarks - 1)
          marks[k - 1][marked[k - 1]++] = {at, static_cast<uint32_t>(lane[k].out - scratch[k - 1])};
      }
    });
    if (ended) {
      out = lane[0].out;
      return true;
    }
    if (waiting == N) break;
  }

  // Lane 0 alone up to each lane's marks in turn: a mark where it stands is
  // where the two meet.
  pos = donePos;
  out = doneOut;
  for (unsigned k = 1; k < N; ++k) {
    const Mark* const m = marks[k - 1];
    const unsigned n = marked[k - 1];
    for (unsigned j = 0; j < n; ++j) {
      if (m[j].pos < pos) continue;
      if (m[j].pos > pos && OneLane(table, input, pos, out, result, m[j].pos)) return true;
      if (m[j].pos == pos) {
        const uint32_t from = m[j].count, to = m[n - 1].count;
        std::memcpy(out, scratch[k - 1] + from, to - from);
        out += to - from;
        pos = m[n - 1].pos;
        break;
      }
    }
  }
  return false;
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

// ---- the vector build (AVX-512 F, BW, VL, VBMI2, CD) ----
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

#define TRELK_VECTOR_TARGET TRELK_BMI2_TARGET ",avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx512cd"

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
__attribute__((target(TRELK_VECTOR_TARGET))) inline __m512i MarkerPlace(__m512i bits) {
  const __m512i lowest = _mm512_and_si512(bits, _mm512_sub_epi32(_mm512_setzero_si512(), bits));
  return _mm512_sub_epi32(_mm512_set1_epi32(31), _mm512_lzcnt_epi32(lowest));
}

// Runs the lanes until each is done: at its bound, its scratch's end, an
// end of the call in a code through the pages, or a restart past its bound.
__attribute__((target(TRELK_VECTOR_TARGET))) void VectorRun(const FastTable* table, const uint8_t* input,
                                                           const uint32_t (&guess)[kVecLanes + 1], VecLanes& v) {
  const auto* const narrow = reinterpret_cast<const int*>(table->narrow);
  const auto* const in = reinterpret_cast<const int*>(input);
  for (unsigned k = 0; k < kVecLanes; ++k) {
    v.at[k] = guess[k] >> 3;
    v.last[k] = std::min(guess[k + 1] / 8 + kVecOverlapBytes, kFastLaneLastRefill);
    v.outPos[k] = 0;
    v.markPos[0][k] = guess[k];
    v.markCount[0][k] = 0;
  }
  // The swap of each 4 bytes; the count byte of each narrow entry beside
  // its every byte, and what it must pass for the byte to be a symbol.
  const __m512i swap = _mm512_set_epi8(60, 61, 62, 63, 56, 57, 58, 59, 52, 53, 54, 55, 48, 49, 50, 51, 44, 45, 46, 47,
                                       40, 41, 42, 43, 36, 37, 38, 39, 32, 33, 34, 35, 28, 29, 30, 31, 24, 25, 26, 27,
                                       20, 21, 22, 23, 16, 17, 18, 19, 12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1,
                                       2, 3);
  const __m512i countAt = _mm512_set_epi8(15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3, 15, 15, 15, 15, 11,
                                          11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3, 15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7,
                                          7, 3, 3, 3, 3, 15, 15, 15, 15, 11, 11, 11, 11, 7, 7, 7, 7, 3, 3, 3, 3);
  // Byte i of an entry is a symbol when its count (bits 30-31) exceeds i.
  const __m512i thresholds = _mm512_set1_epi32(static_cast<int>(0xff'bf'7f'3fu));
  static_assert(kNarrowMaxSymbols == 3, "three thresholds: counts 1, 2 and 3 above bits of up to 63");
  const __m512i pairLow = _mm512_set_epi64(11, 10, 3, 2, 9, 8, 1, 0);
  const __m512i pairHigh = _mm512_set_epi64(15, 14, 7, 6, 13, 12, 5, 4);
  const __m512i one = _mm512_set1_epi32(1), sixtyThree = _mm512_set1_epi32(63), seven = _mm512_set1_epi32(7);
  const __m512i scratchLast = _mm512_set1_epi32(static_cast<int>(kVecScratchLast));
  // at: the load byte; bits: the buffer with its marker, as Lane's, but of
  // 32 bits; between batches the bits used since the load, which the next
  // batch's first refill takes.
  __m512i at[kVecGroups], bits[kVecGroups];
  alignas(64) uint32_t shift[kVecLanes];
  for (unsigned k = 0; k < kVecLanes; ++k) shift[k] = guess[k] & 7;
#pragma GCC unroll 8
  for (unsigned g = 0; g < kVecGroups; ++g) {
    at[g] = _mm512_load_si512(v.at + kVecGroupLanes * g);
    bits[g] = _mm512_load_si512(shift + kVecGroupLanes * g);
  }
  LaneMask done = 0;
  unsigned marks = 1;
  for (unsigned batch = 0; done != kVecAllLanes; ++batch) {
    __m512i e[kVecBatchLookups][kVecGroups];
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
    LaneMask fault = 0;
#pragma GCC unroll 4
    for (unsigned g = 0; g < kVecGroups; ++g) {
      const auto live = static_cast<__mmask16>(~(done >> (kVecGroupLanes * g)));
      // A slow entry holds its lane, so the last lookup tells.
      fault |= LaneMask{static_cast<__mmask16>(
                   _mm512_testn_epi32_mask(e[kVecBatchLookups - 1][g], e[kVecBatchLookups - 1][g]) |
                   _mm512_cmpgt_epu32_mask(at[g], _mm512_load_si512(v.last + kVecGroupLanes * g)))}
               << (kVecGroupLanes * g);
      // The turn of 8 lookups x 16 lanes: z[o] holds lanes o and 4 + o,
      // z[4 + o] lanes 8 + o and 12 + o, 8 lookups each, in order.
      __m512i a[4], b[4], q[4][2], z[8];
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
#pragma GCC unroll 8
      for (unsigned w = 0; w < 8; ++w) {
        const unsigned k0 = kVecGroupLanes * g + (w & 3) + 8 * (w >> 2), k1 = k0 + 4;
        const __mmask64 m = _mm512_cmpgt_epu8_mask(_mm512_shuffle_epi8(z[w], countAt), thresholds);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.scratch[k0] + v.outPos[k0]),
                            _mm256_maskz_compress_epi8(static_cast<__mmask32>(m), _mm512_castsi512_si256(z[w])));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(v.scratch[k1] + v.outPos[k1]),
                            _mm256_maskz_compress_epi8(static_cast<__mmask32>(m >> 32),
                                                       _mm512_extracti64x4_epi64(z[w], 1)));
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
      fault |= LaneMask{_mm512_cmpgt_epu32_mask(after, scratchLast)} << (kVecGroupLanes * g);
    }
    fault &= ~done;
    __m512i pos[kVecGroups];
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
    if (__builtin_expect(fault != 0, 0)) {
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
      // Every lane loads again where it stands.
#pragma GCC unroll 8
      for (unsigned g = 0; g < kVecGroups; ++g) {
        const __m512i p = _mm512_load_si512(stand + kVecGroupLanes * g);
        at[g] = _mm512_srli_epi32(p, 3);
        bits[g] = _mm512_and_si512(p, seven);
      }
    }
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
__attribute__((target(TRELK_VECTOR_TARGET))) bool WalkTo(const FastTable* table, const uint8_t* input, uint32_t& pos,
                                                        uint8_t*& out, uint16_t& result, uint32_t stop) {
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
__attribute__((target(TRELK_VECTOR_TARGET))) bool VectorLanes(const FastTable* table, const uint8_t* input,
                                                             const uint32_t (&guess)[kVecLanes + 1], uint32_t& pos,
                                                             uint8_t*& out, uint16_t& result) {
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
__attribute__((target(TRELK_VECTOR_TARGET), noinline)) void DecodeChunkVector(const FastTable* table, const uint8_t* input,
                                                                   uint32_t& pos, uint8_t*& out, uint16_t& result,
                                                                   uint32_t previousLength) {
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

// MOVBE by the processor's own word: clang's feature check does not know it.
bool HaveMovbe() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE) != 0;
}
const bool kHaveBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && HaveMovbe();
const bool kHaveVector = kHaveBmi2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                         __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                         __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512cd");
#else
constexpr bool kHaveBmi2 = false;
constexpr bool kHaveVector = false;
#endif

// The build in use. The vector build chosen by the processor takes the
// vector lanes only for tables they pay on (VectorPays); one a test forces
// takes them for every table, so that tests reach them.
enum class Choice { kPlain, kBmi2, kVector, kVectorAlways };
Choice BestChoice() { return kHaveVector ? Choice::kVector : kHaveBmi2 ? Choice::kBmi2 : Choice::kPlain; }
std::atomic<Choice> g_choice{BestChoice()};

} // namespace

bool FastDecode_HasBuild(FastBuild build) {
  switch (build) {
    case FastBuild::kPlain: return true;
    case FastBuild::kBmi2: return kHaveBmi2;
    case FastBuild::kVector: return kHaveVector;
  }
  return false;
}

void FastDecode_UseBuild(FastBuild build) {
  const Choice choice = !FastDecode_HasBuild(build)     ? BestChoice()
                        : build == FastBuild::kVector ? Choice::kVectorAlways
                        : build == FastBuild::kBmi2   ? Choice::kBmi2
                                                      : Choice::kPlain;
  g_choice.store(choice, std::memory_order_relaxed);
}

void FastDecode_UseBestBuild() { g_choice.store(BestChoice(), std::memory_order_relaxed); }

FastBuild FastDecode_Build() {
  switch (g_choice.load(std::memory_order_relaxed)) {
    case Choice::kPlain: return FastBuild::kPlain;
    case Choice::kBmi2: return FastBuild::kBmi2;
    default: return FastBuild::kVector;
  }
}

uint16_t FastDecode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                    uint32_t previousLength) {
  assert(decodeTable.fastReady && decodeTable.fast);
  const FastTable* const table = decodeTable.fast.get();
  uint8_t* out = output;
  uint32_t pos = 0; // bit position of the next code
  uint16_t result = 0;
  switch (g_choice.load(std::memory_order_relaxed)) {
#if defined(__x86_64__)
    case Choice::kVector:
      if (VectorPays(table, previousLength)) {
        DecodeChunkVector(table, input, pos, out, result, previousLength);
      } else {
        DecodeChunkBmi2(table, input, pos, out, result, previousLength);
      }
      break;
    case Choice::kVectorAlways: DecodeChunkVector(table, input, pos, out, result, previousLength); break;
    case Choice::kBmi2: DecodeChunkBmi2(table, input, pos, out, result, previousLength); break;
#endif
    default: DecodeChunkPlain(table, input, pos, out, result, previousLength); break;
  }
  *count = static_cast<uint32_t>(out - output);
  return result;
}

} // namespace trelk
