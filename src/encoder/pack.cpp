// The packing of one block into a chunk: the inner loop of the encoding pass.
#include <cstring>

#include "encoder/encoder.h"

namespace trelk {

static void StoreBigEndian64(uint8_t* at, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

uint32_t HuffTree_EncodeBlock(const CodeList& list, uint16_t n, uint16_t endSymbol, uint8_t* out,
                              uint32_t& size, const uint8_t* in) {
  // The codes as left-aligned 64-bit words, looked up once per block so the
  // loop below is one load per byte.
  uint64_t bits[256];
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) {
    const SymbolCode* e = HuffTree_FindCode(list, static_cast<uint16_t>(b));
    bits[b] = SymbolCode_Bits(*e);
    lengths[b] = e->length;
  }
  // `acc` holds the pending bits at its top; fewer than 8 are pending between
  // symbols, so pending + one code of at most 56 bits always fits. Each step
  // stores the whole word and moves on by the whole bytes it completed.
  uint8_t* at = out;
  uint64_t acc = 0;
  unsigned pending = 0;
  auto put = [&](uint64_t code, unsigned length) {
    acc |= code >> pending;
    pending += length;
    StoreBigEndian64(at, acc);
    at += pending / 8;
    acc <<= pending & ~7u;
    pending &= 7;
  };
  for (uint16_t i = 0; i < n; ++i) put(bits[in[i]], lengths[in[i]]);
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  put(SymbolCode_Bits(*end), end->length);
  if (pending) StoreBigEndian64(at++, acc);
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
