// Inside the decode run: the chunk loop, shared by the run over a squish
// file and the whole-buffer decode. See docs/format.md, Chunks.
#pragma once

#include <algorithm>
#include <cstring>

#include "decoders/decoders.h"
#include "codec/fast_table.h"
#include "squish/squish.h"

namespace trelk {

inline constexpr size_t kUnsquishWorkBytes = size_t{kDecodeInputArea} + kDecodeOutputArea;

// One decoder call on the chunk at `input`, by kind; `previousLength` as in
// decoders.h.
inline uint16_t Unsquish_DecodeOne(const DecodeTable& table, DecoderKind decoder, const uint8_t* input,
                                   uint8_t* output, uint32_t* count, uint32_t previousLength) {
  switch (decoder) {
    case DecoderKind::kPortable: return CCodec_Decode(table, input, output, count, previousLength);
    case DecoderKind::kFast: return FastDecode(table, input, output, count, previousLength);
    case DecoderKind::kThreaded: break;
  }
  return ThreadedDecode(table, input, output, count, previousLength);
}

// REQUIRES: `work` has kUnsquishWorkBytes; repeats >= 1.
// Decodes chunk after chunk from offset `start`: `read(offset, input, max)`
// puts up to max bytes from that offset into the input area and returns how
// many (0 at the end, -1 on an error); `write(bytes, n)` takes each chunk's
// decoded bytes (false on an error). Adds every call's count to `total`.
template <typename Read, typename Write>
Error Unsquish_Loop(const DecodeTable& table, DecoderKind decoder, unsigned repeats, uint8_t* work,
                    uint64_t start, Read&& read, Write&& write, uint64_t& total) {
  uint8_t* const input = work;
  uint8_t* const output = work + kDecodeInputArea;
  // Bytes past a short read are never part of a chunk, but a damaged one may
  // look at them; zero keeps that the same on every run.
  std::memset(input, 0, kDecodeInputArea);
  uint32_t previousLength = 0;
  for (uint64_t chunk = start;;) {
    const long got = read(chunk, input, kChunkMaxBytes);
    if (got < 0) return {ErrorKind::kSquishRead};
    if (got == 0) return {};
    uint32_t count = 0;
    uint16_t result = 0;
    // The fast decoder places its lanes by the chunk's likely length: the
    // previous chunk's, but no more than the bytes left, which is what the
    // last, short chunk of a file takes.
    const uint32_t left = static_cast<uint32_t>(got);
    const uint32_t hint = previousLength == 0 ? (left < kChunkMaxBytes ? left : 0) : std::min(previousLength, left);
    for (unsigned r = 0; r < repeats; ++r) {
      count = 0;
      result = Unsquish_DecodeOne(table, decoder, input, output, &count, hint);
      total += count;
    }
    if (result == kDecodeUnknownAction) return {ErrorKind::kUnknownAction, output[count]};
    // Checked before the write: a chunk that runs past the bytes read is
    // damaged or cut short, and what it decoded to is not trusted.
    if (static_cast<long>(result) - 1 > got) return {ErrorKind::kDamaged, chunk};
    if (!write(static_cast<const uint8_t*>(output), count)) return {ErrorKind::kDestWrite};
    if (count > kBlockBytes) return {ErrorKind::kDecodedTooBig, count};
    previousLength = result - 1u;
    chunk += previousLength;
  }
}

} // namespace trelk
