// The fast decoder: a 64-bit bit buffer and a table of kFastBits-bit
// lookups (codec/fast_table.h) that each give every code ending inside
// those bits. The fast loop runs while the buffer's refills stay well inside
// the input area; everything else (codes too long for one lookup, the end
// code, unfilled entries, the last bytes before the input bound) is one code
// at a time through the decode table's pages, stepping exactly as the
// threaded decoder steps, so that the count and the result agree with it on
// every chunk (decoders.h).
//
// The two halves meet at code boundaries, where the threaded decoder's whole
// state follows from the bit position: current byte pos / 8, bit pos % 8,
// root page, next fetch from byte pos / 8 + 3.
#include <cstring>

#include "codec/fast_table.h"
#include "decoders/decoders.h"

namespace {

inline uint64_t Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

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
// the input bound. Returns true when the call ends, with its `result`.
bool SlowCode(const uint8_t* pages, const uint8_t* input, uint32_t& pos, uint8_t*& out, uint16_t& result) {
  uint32_t page = 0;
  for (;;) {
    const uint32_t cur = pos >> 3, p = pos & 7;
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
      pos += n;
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
    pos += 8;
  }
  result = static_cast<uint16_t>(kDecodeInputArea);
  return true;
}

} // namespace

uint16_t FastDecode(const FastTable* table, const uint8_t* input, uint8_t* output, uint32_t* count) {
  const uint64_t* const fast = table->fast;
  const uint8_t* const lastRefill = input + kFastLoopLastRefill;
  uint8_t* out = output;
  uint32_t pos = 0; // bit position of the next code
  uint16_t result;

  for (;;) {
    const uint8_t* next = input + (pos >> 3);
    if (next <= lastRefill) {
      // Bit buffer: the next bit in bit 63; `avail` of its bits counted, the
      // ones below them already the right input bits or zero.
      uint64_t bits = Load64BE(next) << (pos & 7);
      unsigned avail = 56 - (pos & 7);
      next += 7;
      for (;;) {
        // avail >= 49: four lookups of at most kFastBits bits each.
#define FAST_STEP()                               \
  e = fast[bits >> (64 - kFastBits)];             \
  Store64(out, e >> 8);                           \
  out += FastEntry_Count(e);                      \
  bits <<= FastEntry_Bits(e) & 63;                \
  avail -= FastEntry_Bits(e);
        uint64_t e;
        FAST_STEP()
        FAST_STEP()
        FAST_STEP()
        FAST_STEP()
#undef FAST_STEP
        // A slow entry uses no bits, so once met it is met again by every
        // lookup after it: the last one tells.
        if (e == 0 || next > lastRefill) break;
        bits |= Load64BE(next) >> avail;
        next += (63 - avail) >> 3;
        avail |= 56;
      }
      pos = static_cast<uint32_t>(8 * (next - input)) - avail;
    }
    if (SlowCode(table->pages, input, pos, out, result)) break;
  }
  *count = static_cast<uint32_t>(out - output);
  return result;
}
