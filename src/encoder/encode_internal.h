// Inside the encoder: one block into as many chunks as it needs, shared by
// the encoding pass (chunks to a file) and the whole-buffer encode (chunks to
// memory).
#pragma once

#include "encoder/encoder.h"

namespace trelk {

// REQUIRES: as for HuffTree_EncodeBlock.
// Packs the block into one chunk when that chunk fits kChunkMaxBytes (every
// block of ordinary data), else into the longest runs, from the first byte,
// that fit with the end code, each a chunk of its own. Hands each chunk to `emit(bytes, size)`,
// which returns false to stop with kSquishWrite, and adds the sizes to
// `squished`.
template <typename Emit>
Error Encode_BlockChunks(const CodeList& list, uint16_t n, const uint8_t* in, uint8_t* out,
                         uint64_t& squished, Emit&& emit) {
  uint32_t size;
  HuffTree_EncodeBlock(list, n, kEndSymbol, out, size, in);
  // The common case: the whole block is one chunk, packed once.
  if (size <= kChunkMaxBytes) {
    squished += size;
    return emit(static_cast<const uint8_t*>(out), size) ? Error{} : Error{ErrorKind::kSquishWrite, 0};
  }
  uint16_t done = 0;
  while (done < n) {
    const auto left = static_cast<uint16_t>(n - done);
    const uint16_t take = HuffTree_BytesThatFit(list, left, kEndSymbol, in + done);
    HuffTree_EncodeBlock(list, take, kEndSymbol, out, size, in + done);
    squished += size;
    // Unreachable with a list that fits: one byte's code and the end code
    // take at most 14 bytes. Kept so that no list, however it came, makes a
    // chunk the decode run cannot read in one piece.
    if (size > kChunkMaxBytes || take == 0) return {ErrorKind::kChunkTooBig, size};
    if (!emit(static_cast<const uint8_t*>(out), size)) return {ErrorKind::kSquishWrite, 0};
    done = static_cast<uint16_t>(done + take);
  }
  return {};
}

} // namespace trelk
