// SPDX-License-Identifier: MIT
#include "reference_walk.h"

#include <array>
#include <cstring>

#include "codec/codec.h"

namespace trelk_bench {
namespace {

// Bits an action consumes when it emits; 0 for descend, end and the values
// no table holds, which leave the common path.
constexpr std::array<uint8_t, 256> kEmitBits = [] {
  std::array<uint8_t, 256> bits{};
  for (unsigned n = 1; n <= 8; ++n) bits[CCodec_EmitAction(n)] = static_cast<uint8_t>(n);
  return bits;
}();

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return __builtin_bswap64(word);
}

} // namespace

uint16_t ReferenceWalk(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t* count) {
  uint8_t* out = output;
  const uint8_t* next = input; // the first byte not yet in `bits`
  uint64_t bits = 0;           // the next input bits, first one in bit 63
  unsigned held = 0;           // how many of them are valid
  uint32_t page = 0;           // offset of the current page in the table
  uint8_t symbol = 0;          // the last entry's symbol byte
  for (;;) {
    const auto used = static_cast<uint32_t>(next - input) * 8 - held;
    if (used / 8 > kChunkMaxBytes) {
      *count = static_cast<uint32_t>(out - output);
      return static_cast<uint16_t>(kDecodeInputArea);
    }
    // Tops `bits` up to 56..63 valid bits without a branch: the bits loaded
    // past the whole bytes are the stream's next bits, so loading them again
    // at the next top-up ORs in the same values.
    bits |= LoadBigEndian64(next) >> held;
    next += (63 - held) >> 3;
    held |= 56;

    const auto index = static_cast<uint32_t>(bits >> 56);
    const uint8_t action = table[page + index];
    symbol = table[page + 256 + index];
    if (const unsigned n = kEmitBits[action]) {
      *out++ = symbol;
      bits <<= n;
      held -= n;
      page = 0;
    } else if (action == kActionDescend) {
      bits <<= 8;
      held -= 8;
      page = symbol * 256u;
    } else {
      break;
    }
  }
  *count = static_cast<uint32_t>(out - output);
  // The end code ends in the current byte when its last bit (symbol = its
  // bits - 1) lies within the bits left in that byte; an unfilled entry
  // (0xe0) and a 0-bit end code (0xff) count the next byte too.
  const uint32_t used = static_cast<uint32_t>(next - input) * 8 - held;
  const uint32_t length = used / 8 + (symbol <= 7 - used % 8 ? 1 : 2);
  return static_cast<uint16_t>(length + 1);
}

} // namespace trelk_bench
