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
  if (Error e = s.header.Open(squish, ErrorKind::kWorkBuffer)) return e;
  uint64_t start = 0;
  if (Error e = HuffTree_ReadCodeList(s.header.get(), s.list, &start)) return e;

  if (Error e = s.BuildTables(options.decoder)) return e;
  if (!s.work) {
    s.work.reset(static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes)));
    if (!s.work) return {ErrorKind::kWorkBuffer};
  }
  return Unsquish_Buffer(s.table, squish, start, s.work.get(), out, options, pieceBytes);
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
