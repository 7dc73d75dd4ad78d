// SPDX-License-Identifier: MIT
// The decode calls' insides: the context a Decoder and a DecodeStream keep
// (header reader, tables, work buffer), and what tests and fuzz targets
// reach: the decode of trelk::Decode with the parallel run's piece size
// chosen, so that small inputs make many pieces.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <span>
#include <sys/types.h>
#include <vector>

#include "common/platform.h"
#include "common/pool.h"
#include "codec/codec.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

struct Decoder::State {
  // Through the library's allocator, so that a test can make it fail.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Platform_Allocate(size); }
  static void operator delete(void* block) noexcept { Platform_Release(block); }

  CodeList list;  // the header just read
  CodeList built; // the list `table` holds, when tableReady
  bool tableReady = false;
  DecodeTable table;
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> work;
  // The header is text read with the formatted-input rules of the file
  // reader (HuffTree_ReadCodeList), so it is read through a stream, which
  // after its first use takes no memory.
  Platform_MemoryStream header;
  StreamRun push; // a stream's run
  Unsquish_Workspace workspace; // the parallel runs' threads and pieces

  // Buffers of one code in a row (the same header) keep the tables: the
  // fast table costs more than decoding a small buffer.
  Error BuildTables(DecoderKind decoder) {
    const bool same = tableReady && built.count == list.count &&
                      std::equal(list.entries, list.entries + list.count, built.entries);
    if (!same) {
      tableReady = false;
      if (Error e = CCodec_BuildTable(list.count, kEndSymbol, list.entries, table)) return e;
      built.count = list.count;
      std::copy(list.entries, list.entries + list.count, built.entries);
      tableReady = true;
    }
    if (decoder == DecoderKind::kFast && !table.fastReady)
      if (Error e = CCodec_BuildFastTable(table)) return e;
    return {};
  }

  // Reads the header of `squish` and builds the tables for `decoder`;
  // `start` receives the offset of the first packed byte.
  Error Header(std::span<const uint8_t> squish, DecoderKind decoder, uint64_t& start) {
    if (squish.empty()) return {ErrorKind::kHeaderRead, 1}; // no count line
    if (Error e = header.Open(squish, ErrorKind::kWorkBuffer)) return e;
    if (Error e = HuffTree_ReadCodeList(header.get(), list, &start)) return e;
    return BuildTables(decoder);
  }
};

// The whole-buffer encode on the threads of `pool`: what trelk::Encode does
// on the process's shared threads, for a context that keeps its own (an
// encoder context holds a Workers_Pool, as a Decoder does, so that its later
// calls start no thread). Memory for `squish` that runs out throws
// std::bad_alloc: the public call catches it.
Error Api_Encode(Workers_Pool& pool, std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                 const EncodeOptions& options);
// The encode into the caller's memory (trelk::Encode into a span) on the
// threads of `pool`.
Error Api_EncodeInto(Workers_Pool& pool, std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                     const EncodeOptions& options);

// As trelk::Decode, the fast decoder's parallel run cut into pieces of
// `pieceBytes` packed bytes (0: the size trelk::Decode picks).
Error Api_DecodeInPieces(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options,
                         uint32_t pieceBytes);

} // namespace trelk
