// The whole-buffer decode: the steps of a decode command, with memory in
// place of the squish and destination files.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <type_traits>

#include "platform.h"
#include "unsquish_internal.h"
#include "codec/codec.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// A CodeList lives in a Platform_Allocate block, released without a destructor call.
static_assert(std::is_trivially_destructible_v<CodeList>);

Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  const DecoderKind decoder = options.decoder;
  out.clear();
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return {ErrorKind::kWorkBuffer};
  std::unique_ptr<CodeList, Platform_ReleaseBlock> list(new (listBlock) CodeList);
  // The header is text read with the formatted-input rules of the file
  // reader, so it is read through a stream over the bytes.
  if (squish.empty()) return {ErrorKind::kHeaderRead};
  std::unique_ptr<FILE, Platform_CloseStream> stream(
      fmemopen(const_cast<uint8_t*>(squish.data()), squish.size(), "rb"));
  if (!stream) return {ErrorKind::kWorkBuffer};
  if (Error e = HuffTree_ReadCodeList(stream.get(), *list)) return e;
  const long start = std::ftell(stream.get());
  if (start < 0) return {ErrorKind::kHeaderRead};
  stream.reset();

  DecodeTable table;
  if (Error e = CCodec_BuildTable(list->count, kEndSymbol, list->entries, table)) return e;
  if (decoder == DecoderKind::kFast)
    if (Error e = CCodec_BuildFastTable(table)) return e;
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> work(static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes)));
  if (!work) return {ErrorKind::kWorkBuffer};

  auto read = [squish](uint64_t offset, uint8_t* input, size_t max) -> long {
    const size_t n = offset < squish.size() ? std::min<size_t>(max, squish.size() - offset) : 0;
    std::copy_n(squish.data() + offset, n, input);
    return static_cast<long>(n);
  };
  auto write = [&out](const uint8_t* bytes, uint32_t n) {
    try {
      out.insert(out.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  uint64_t total = 0;
  return Unsquish_Loop(table, decoder, 1, work.get(), static_cast<uint64_t>(start), read, write, total);
}

} // namespace trelk
