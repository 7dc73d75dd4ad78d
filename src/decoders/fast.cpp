// The fast decoder. Three ideas, one for each cost of the table decoders:
//   - one lookup for a run of codes: a 64-bit bit buffer and a table of
//     12-bit lookups (fast_table.h), each giving every code that ends
//     inside those bits, up to 6, put out with one 8-byte write;
//   - no test per byte: one branch-free 8-byte refill per four lookups,
//     while the refills stay well inside the input area;
//   - two lookups in flight: a lookup waits for the one before it, so a
//     second stream decodes the second half of a chunk at the same time
//     (TwoStreams), its lookups in between the first one's.
// Everything else (codes too long for one lookup, the end code, unfilled
// entries, the last bytes before the input bound) is one code at a time
// through the decode table's pages (SlowCode), stepping exactly as the
// threaded decoder steps, so that the count and the result agree with it on
// every chunk (decoders.h). The parts meet at code boundaries, where the
// threaded decoder's whole state follows from the bit position: current
// byte pos / 8, bit pos % 8, root page, next fetch from byte pos / 8 + 3.
//
// The second stream cannot know where a code starts, so it starts at the
// table's split bit and is checked, not trusted: its symbols count only
// from a position where the first stream stands at a code's start and the
// second had stood at one too. From there both take the same codes, so the
// first copies the second's symbols and goes on from where the second
// stopped. A second stream that never falls into step costs only its share
// of the loop; the first then decodes its part itself.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoders/decoders.h"
#include "codec/fast_table.h"

namespace trelk {

namespace {

inline uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void StoreSymbols(uint8_t* p, FastEntry v) { std::memcpy(p, &v, sizeof v); }

// The fast loop refills only while `next` is at most this far into the
// input area. A refill reads the 8 bytes from `next` and counts at least 56
// bits, up to 7 bytes past `next`; the four lookups after it take at most
// 4 * kFastBits of those bits (49 after a restart, counting 56 - pos % 8), so
// every code taken ends before the counted bits do. With next <= A - 9 (A the
// input area), reads end by byte A - 2 and every code taken ends before byte
// A - 2, the byte whose fetch stops the threaded decoder: a code ending at
// its first bit moves the window onto it and must not be taken either.
constexpr uint32_t kFastLoopLastRefill = kDecodeInputArea - 9;
static_assert(4 * kFastBits <= 49, "four lookups between refills");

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

// One stream's bit buffer: the next bit in bit 63; `avail` of its bits
// counted, the ones below them already the right input bits or zero;
// `next` the first byte not counted.
struct Stream {
  uint64_t bits;
  unsigned avail;
  const uint8_t* next;
  uint8_t* out;
};

// REQUIRES: pos / 8 <= kFastLoopLastRefill. Leaves avail >= 49.
inline void Start(Stream& s, const uint8_t* input, uint32_t pos) {
  s.next = input + (pos >> 3);
  s.bits = Load64BE(s.next) << (pos & 7);
  s.avail = 56 - (pos & 7);
  s.next += 7;
}

// REQUIRES: s.next <= input + kFastLoopLastRefill. Leaves avail >= 56.
inline void Refill(Stream& s) {
  s.bits |= Load64BE(s.next) >> s.avail;
  s.next += (63 - s.avail) >> 3;
  s.avail |= 56;
}

inline uint32_t Position(const Stream& s, const uint8_t* input) {
  return static_cast<uint32_t>(8 * (s.next - input)) - s.avail;
}

// One lookup: the codes that end in the next kFastBits bits. A slow entry
// uses no bits and leaves `out` where it was (the symbols written there are
// scratch, kFastOutputScratch bytes at most).
inline FastEntry Step(Stream& s, const FastEntry* fast) {
  const FastEntry e = fast[s.bits >> (64 - kFastBits)];
  StoreSymbols(s.out, FastEntry_Symbols(e));
  s.out += FastEntry_Count(e);
  s.bits <<= FastEntry_Bits(e) & 63;
  s.avail -= FastEntry_Bits(e);
  return e;
}

// The one-stream decoder from (pos, out), until the call ends (true, with
// `result`) or, for a `stop` short of the chunk's end, until pos >= stop
// (false), having passed it by one code at most.
bool OneStream(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result,
               uint32_t stop) {
  // The fast loop's reads stay below `last` + 8 and its codes below the
  // counted bits, at most 7 bytes past `last`: so none passes `stop`.
  const uint32_t lastByte = std::min(kFastLoopLastRefill, stop / 8 >= 8 ? stop / 8 - 8 : 0);
  const uint8_t* const last = input + lastByte;
  Stream s;
  s.out = out;
  while (pos < stop) {
    if (lastByte > 0 && input + (pos >> 3) <= last) {
      Start(s, input, pos);
      for (;;) {
        // avail >= 49: four lookups of at most kFastBits bits each. A slow
        // entry uses no bits, so once met it is met again by every lookup
        // after it: the last one tells.
        Step(s, table->fast);
        Step(s, table->fast);
        Step(s, table->fast);
        if (Step(s, table->fast) == 0 || s.next > last) break;
        Refill(s);
      }
      pos = Position(s, input);
      if (pos >= stop) break;
    }
    if (SlowCode(table->pages, input, pos, s.out, result)) {
      out = s.out;
      return true;
    }
  }
  out = s.out;
  return false;
}

// Where the second stream has been: its bit position after each of its
// first batches of lookups, and how many symbols it had written by then.
struct Mark {
  uint32_t pos;
  uint32_t count;
};
constexpr unsigned kMarks = 32;
constexpr uint32_t kScratchBytes = kBlockBytes;

// The first part of a chunk in two streams at once: A, the real one, from
// bit 0; B from the table's split bit, into scratch. B's first code need not
// start there, but a prefix code soon falls into step; once A reaches a
// position where B had been at a code's start, every code B took from there
// on is the code A would take, and B's symbols from there are A's. Returns
// like OneStream; false leaves (pos, out) where the one-stream decoder goes
// on, after B's part when A found it in step, else where A stopped.
bool TwoStreams(const FastTable* table, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result) {
  const uint32_t split = table->splitBit;
  uint8_t scratch[kScratchBytes + kFastOutputScratch];
  Mark marks[kMarks];
  unsigned n = 0;
  // A leaves the loop well before the split (its next batch cannot reach
  // it); B before the input bound, with 8 bytes to spare for the one code a
  // slow step takes before the restart; B also leaves before its scratch
  // could overflow.
  const uint8_t* const aLast = input + split / 8 - 8;
  const uint8_t* const bLast = input + kFastLoopLastRefill - 8;
  const uint8_t* const bOutLast = scratch + kScratchBytes - 4 * kFastMaxSymbols;
  Stream a, b;
  a.out = out;
  b.out = scratch;
  Start(a, input, 0);
  Start(b, input, split);
  marks[n++] = {split, 0};
  uint32_t aPos, bPos;
  for (;;) {
    // Why it looks like this: a lookup waits for the one before it (shift,
    // table read, shift), so one stream alone takes about 8.5 cycles a
    // lookup here (alice29.txt 760 MB/s, fireworks.jpeg 340 MB/s). The second
    // stream's lookups go in between and bring that to about 6 cycles a
    // lookup for the two (1100 and 450 MB/s). Four lookups are what the 56
    // counted bits after a refill allow; one test a round covers both
    // streams' slow entries, bounds and scratch, and is almost never taken.
    // Measured and left out: 11-bit lookups (text 5 % slower, fireworks.jpeg
    // 5 % faster), 4-byte entries of up to 3 codes (3 % faster, but
    // kppkn.gtb 28 % slower), one sum of the bit counts a round instead of
    // one subtraction a lookup (no change).
    Step(a, table->fast);
    Step(b, table->fast);
    Step(a, table->fast);
    Step(b, table->fast);
    Step(a, table->fast);
    Step(b, table->fast);
    const FastEntry ea = Step(a, table->fast);
    const FastEntry eb = Step(b, table->fast);
    if (ea != 0 && eb != 0 && a.next <= aLast && b.next <= bLast && b.out <= bOutLast) {
      Refill(a);
      Refill(b);
      marks[n] = {Position(b, input), static_cast<uint32_t>(b.out - scratch)};
      n += n < kMarks - 1;
      continue;
    }
    aPos = Position(a, input);
    bPos = Position(b, input);
    if (a.next > aLast || b.next > bLast || b.out > bOutLast) break;
    // A slow entry in either stream: one code through the pages, then both
    // start again where they are.
    if (ea == 0 && SlowCode(table->pages, input, aPos, a.out, result)) {
      out = a.out;
      return true;
    }
    if (eb == 0 && SlowCode(table->pages, input, bPos, b.out, result)) break; // B ends here
    marks[n] = {bPos, static_cast<uint32_t>(b.out - scratch)};
    n += n < kMarks - 1;
    Start(a, input, aPos);
    Start(b, input, bPos);
  }
  marks[n++] = {bPos, static_cast<uint32_t>(b.out - scratch)};

  // A alone up to each of B's marks in turn: a mark where A stands is where
  // the streams meet.
  pos = aPos;
  out = a.out;
  for (unsigned j = 0; j < n; ++j) {
    if (marks[j].pos < pos) continue;
    if (marks[j].pos > pos && OneStream(table, input, pos, out, result, marks[j].pos)) return true;
    if (marks[j].pos == pos) {
      const uint32_t from = marks[j].count, to = marks[n - 1].count;
      std::memcpy(out, scratch + from, to - from);
      out += to - from;
      pos = marks[n - 1].pos;
      return false;
    }
  }
  return false;
}

} // namespace

uint16_t FastDecode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                    uint32_t /*previousLength*/) {
  const FastTable* const table = decodeTable.fast;
  uint8_t* out = output;
  uint32_t pos = 0; // bit position of the next code
  uint16_t result = 0;
  const bool split = table->splitBit >= 8 * 64 && table->splitBit / 8 <= kFastLoopLastRefill - 8;
  if (!(split && TwoStreams(table, input, pos, out, result)))
    OneStream(table, input, pos, out, result, UINT32_MAX);
  *count = static_cast<uint32_t>(out - output);
  return result;
}

} // namespace trelk
