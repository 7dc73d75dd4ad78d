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
#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include "decoders/decoders.h"
#include "decoders/decoders_testing.h"
#include "codec/fast_table.h"
#include "common/byte_order.h"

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
// A lane of the loop in Lanes may stop after a round and take one code
// through the pages before it starts again: its load byte stays this far
// before kFastLoopLastRefill.
// The lanes are tested every kFastRoundsPerTest rounds, with refills in
// between that no test guards: each moves the load byte on by at most
// kFastRoundReach / 8 bytes, so they too stay at or below kFastLoopLastRefill.
constexpr uint32_t kFastRoundsPerTest = 2;
constexpr uint32_t kFastRestartBytes = (kFastRoundReach + kMaxCodeBits) / 8;
constexpr uint32_t kFastLaneLastRefill =
    kFastLoopLastRefill - std::max(kFastRestartBytes, kFastRoundsPerTest * (kFastRoundReach / 8));
static_assert(kFastLaneLastRefill + kFastRoundsPerTest * (kFastRoundReach / 8) <= kFastLoopLastRefill,
              "the refills between two tests load inside the bound");
static_assert(8 * kFastLaneLastRefill + kFastRoundReach + kMaxCodeBits < 8 * (kFastLoopLastRefill + 1),
              "a round and one code from the lane bound start below kFastLoopLastRefill");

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
      if (e[k] == 0 && LaneSlowCode(table, input, at, lane[k], result)) {
        if (k == 0 && !done[0]) {
          ended = true;
          return;
        }
        finish(k, at);
        return;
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
__attribute__((target("bmi,bmi2,movbe"))) void DecodeChunkBmi2(const FastTable* table, const uint8_t* input,
                                                                uint32_t& pos, uint8_t*& out, uint16_t& result,
                                                                uint32_t previousLength) {
  DecodeChunk(table, input, pos, out, result, previousLength);
}
// MOVBE by the processor's own word: clang's feature check does not know it.
bool HaveMovbe() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE) != 0;
}
const bool kHaveBmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && HaveMovbe();
#else
constexpr bool kHaveBmi2 = false;
#endif
std::atomic<bool> g_useBmi2{kHaveBmi2};

} // namespace

void FastDecode_UsePlainBuild(bool plain) { g_useBmi2.store(!plain && kHaveBmi2, std::memory_order_relaxed); }

uint16_t FastDecode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                    uint32_t previousLength) {
  assert(decodeTable.fastReady && decodeTable.fast);
  const FastTable* const table = decodeTable.fast.get();
  uint8_t* out = output;
  uint32_t pos = 0; // bit position of the next code
  uint16_t result = 0;
#if defined(__x86_64__)
  if (g_useBmi2.load(std::memory_order_relaxed))
    DecodeChunkBmi2(table, input, pos, out, result, previousLength);
  else
#endif
    DecodeChunkPlain(table, input, pos, out, result, previousLength);
  *count = static_cast<uint32_t>(out - output);
  return result;
}

} // namespace trelk
