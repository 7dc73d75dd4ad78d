// The encoding pass: the last step of `ok e`. Reads the source a second time
// in blocks of kBlockBytes, packs each block and the end symbol into one
// chunk, appends the chunks to the squish stream after the header, and
// prints the statistics line. See docs/format.md, Chunks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/format.h"

// Room the packer needs for one block: every code at its longest, plus the
// 8 bytes its word-wide stores may touch past the last byte.
inline constexpr uint32_t kPackBufferBytes =
    ((kBlockBytes + 1) * kPackerMaxCodeBits + 7) / 8 + 8;

// REQUIRES: the code index was made from `list` (code_list.h) and no code is
// longer than kPackerMaxCodeBits; `out` has room for kPackBufferBytes.
// Packs n source bytes and then `endSymbol`, most significant bit first, with
// zero bits after the end code up to the byte boundary. Stores the chunk's
// size in bytes in `size` and returns it; the size may exceed kChunkMaxBytes
// (the caller refuses such a chunk) but never the buffer.
uint32_t HuffTree_EncodeBlock(const SymbolCode* list, uint16_t n, uint16_t endSymbol,
                              uint8_t* out, uint32_t& size, const uint8_t* in);

// REQUIRES: `squish` is open for writing, positioned after the header.
// Returns 1 when the pass has run and closed `squish`; 0 when the source
// cannot be opened again ("Trelk: Can't open: %s\n" printed, `squish` still
// open). Ends the process itself when a read of the source fails (63), a chunk
// would be too big (88), a write or the close of `squish` fails (74, naming
// `squishName`) or its buffers cannot be had (48).
uint16_t EncodeFile(const SymbolCode* list, const char* sourceName, FILE* squish,
                    const char* squishName);
