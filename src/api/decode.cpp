// The whole-buffer decode: the steps of a decode command, with memory in
// place of the squish and destination files, in a context the caller keeps
// so that a second decode takes no memory of its own.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <sys/types.h>

#include "common/platform.h"
#include "codec/codec.h"
#include "api/api_internal.h"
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
  FILE* stream = nullptr;
  char buffer[BUFSIZ];

  static ssize_t Read(void* cookie, char* to, size_t max) {
    auto& s = *static_cast<HeaderStream*>(cookie);
    const size_t n = std::min(max, s.bytes.size() - s.at);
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
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

static Error DecodeWith(Decoder::State& s, std::span<const uint8_t> squish, std::vector<uint8_t>& out,
                        const DecodeOptions& options, uint32_t pieceBytes) {
  if (squish.empty()) return {ErrorKind::kHeaderRead, 1}; // no count line
  if (Error e = s.header.Open(squish)) return e;
  if (Error e = HuffTree_ReadCodeList(s.header.stream, s.list)) return e;
  const long start = std::ftell(s.header.stream);
  if (start < 0) return {ErrorKind::kHeaderRead};

  if (Error e = s.BuildTables(options.decoder)) return e;
  if (!s.work) {
    s.work.reset(static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes)));
    if (!s.work) return {ErrorKind::kWorkBuffer};
  }
  return Unsquish_Buffer(s.table, squish, static_cast<uint64_t>(start), s.work.get(), out, options, pieceBytes);
}

Error Decoder::Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  out.clear();
  if (!state_) {
    state_.reset(new (std::nothrow) State);
    if (!state_) return {ErrorKind::kWorkBuffer};
  }
  return DecodeWith(*state_, squish, out, options, 0);
}

Error Api_DecodeInPieces(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options,
                         uint32_t pieceBytes) {
  out.clear();
  std::unique_ptr<Decoder::State> state(new (std::nothrow) Decoder::State);
  if (!state) return {ErrorKind::kWorkBuffer};
  return DecodeWith(*state, squish, out, options, pieceBytes);
}

Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  Decoder decoder;
  return decoder.Decode(squish, out, options);
}

} // namespace trelk
