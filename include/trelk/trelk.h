// libtrelk: static Huffman coding over the 256 byte values and an end
// symbol, a text header, packed chunks of at most 24576 bytes, and
// table-driven decoders that can be timed against each other.
//
// Whole buffers (this header):
//   Encode(source, squish)          the exact bytes `trelk ok e` writes
//   Decode(squish, decoder, out)    the original bytes back
// The steps, for callers that work on files or print between them:
//   encoder.h   CountByteFrequencies, HuffTree_Create, HuffTree_ToCodeList,
//               FitCode_Fit, EncodeFile
//   squish.h    HuffTree_WriteCodeList, HuffTree_ReadCodeList,
//               Unsquish_Open, Unsquish_Chunks
//   codec.h     DecodeTable, CCodec_BuildTable, CCodec_BuildFastTable
//               (fast_table.h: FastTable)
//   decoders.h  CCodec_Decode, ThreadedDecode, FastDecode: one chunk, for
//               timing one form against another
// Every call that can fail returns an Error (error.h): kind kNone on success.
// Nothing prints, ends the process or keeps state between calls; objects the
// caller owns hold what a call needs, so threads with their own objects may
// work at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trelk/codec.h"
#include "trelk/decoders.h"
#include "trelk/encoder.h"
#include "trelk/error.h"
#include "trelk/fast_table.h"
#include "trelk/format.h"
#include "trelk/squish.h"

namespace trelk {

// Replaces `squish` with the squish file of `source`: header and chunks, byte
// for byte what `trelk ok e` writes. Fails with kFitMemory, kEncodeBuffers or
// kTreeBuild when memory runs out.
Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish);

// Replaces `out` with the bytes that `squish` decodes to, using `decoder`.
// Fails as the decode steps do: kHeaderRead, kTableFull, kTableMemory,
// kWorkBuffer, kDamaged (value: the chunk's offset in `squish`),
// kDecodedTooBig, kUnknownAction. `out` then holds the chunks before the
// failing one.
Error Decode(std::span<const uint8_t> squish, DecoderKind decoder, std::vector<uint8_t>& out);

} // namespace trelk
