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
#include "codec/codec.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// The header is text read with the formatted-input rules of the file reader
// (HuffTree_ReadCodeList), so it is read through a stream. The stream reads
// the caller's bytes through a cookie and fills a buffer of ours, so after
// its first use it takes no memory: a new buffer is a new cookie position.
struct HeaderStream {
  std::span<const uint8_t> bytes;
  size_t at = 0;
  bool ranOut = false; // a read found no bytes left (a stream's header may go on)
  FILE* stream = nullptr;
  char buffer[BUFSIZ];

  static ssize_t Read(void* cookie, char* to, size_t max) {
    auto& s = *static_cast<HeaderStream*>(cookie);
    const size_t n = std::min(max, s.bytes.size() - s.at);
    if (n == 0 && max != 0) s.ranOut = true;
    std::copy_n(s.bytes.data() + s.at, n, to);
    s.at += n;
    return static_cast<ssize_t>(n);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<HeaderStream*>(cookie);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s.at)
                                                                     : static_cast<off64_t>(s.bytes.size());
    const off64_t to = base + *offset;
    if (to < 0 || to > static_cast<off64_t>(s.bytes.size())) return -1;
    s.at = static_cast<size_t>(to);
    *offset = to;
    return 0;
  }

  // Points the stream at `squish`, from its first byte. Fails with
  // kWorkBuffer when the stream cannot be made.
  Error Open(std::span<const uint8_t> squish) {
    if (!stream) {
      stream = fopencookie(this, "r", cookie_io_functions_t{Read, nullptr, Seek, nullptr});
      if (!stream) return {ErrorKind::kWorkBuffer};
      if (std::setvbuf(stream, buffer, _IOFBF, sizeof buffer) != 0) {
        std::fclose(stream);
        stream = nullptr;
        return {ErrorKind::kWorkBuffer};
      }
    }
    // Drops what the stream still holds of the last buffer, so the seek
    // below cannot land inside it.
    std::fflush(stream);
    bytes = squish;
    at = 0;
    ranOut = false;
    std::rewind(stream);
    return {};
  }

  HeaderStream() = default;
  HeaderStream(const HeaderStream&) = delete;
  HeaderStream& operator=(const HeaderStream&) = delete;
  ~HeaderStream() {
    if (stream) std::fclose(stream);
  }
};

struct Decoder::State {
  // Through the library's allocator, so that a test can make it fail.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Platform_Allocate(size); }
  static void operator delete(void* block) noexcept { Platform_Release(block); }

  CodeList list;  // the header just read
  CodeList built; // the list `table` holds, when tableReady
  bool tableReady = false;
  DecodeTable table;
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> work;
  HeaderStream header;
  PushRun push; // a stream's run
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
    if (Error e = header.Open(squish)) return e;
    if (Error e = HuffTree_ReadCodeList(header.stream, list)) return e;
    const long at = std::ftell(header.stream);
    if (at < 0) return {ErrorKind::kHeaderRead};
    start = static_cast<uint64_t>(at);
    return BuildTables(decoder);
  }
};

// As trelk::Decode, the fast decoder's parallel run cut into pieces of
// `pieceBytes` packed bytes (0: the size trelk::Decode picks).
Error Api_DecodeInPieces(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options,
                         uint32_t pieceBytes);

} // namespace trelk
