// The whole-buffer encode: the steps of `ok e`, with memory in place of the
// source and squish files, on options.threads threads as `ok e` runs them.
#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>

#include "encode_internal.h"
#include "platform.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// A CodeList lives in a Platform_Allocate block, released without a destructor call.
static_assert(std::is_trivially_destructible_v<CodeList>);

static Error EncodeInto(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  const Callbacks* callbacks = &options.callbacks;
  const unsigned threads = Encode_Threads(options.threads, source.size());
  // The pieces are read in place.
  auto pieces = [&source](uint64_t offset, uint32_t n, uint8_t*, const uint8_t*& bytes, uint32_t& got) -> Error {
    bytes = source.data() + offset;
    got = n;
    return {};
  };
  FrequencyCounts counts = {};
  if (Frequency_CountPieces(source.size(), threads, false, pieces, counts, callbacks))
    return {ErrorKind::kEncodeBuffers};
  HuffTree tree;
  if (Error e = HuffTree_Create(kSymbolCount, counts, tree)) return e;
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return {ErrorKind::kEncodeBuffers};
  std::unique_ptr<CodeList, Platform_ReleaseBlock> list(new (listBlock) CodeList);
  HuffTree_ToCodeList(tree, *list);
  if (Error e = FitCode_Fit(counts, *list)) return e;

  const std::string header = CodeListIO_Format(list->count, list->entries);
  // Room for the usual case, so the chunks are appended without copies.
  squish.reserve(header.size() + source.size() + source.size() / 8 + kChunkMaxBytes);
  squish.assign(header.begin(), header.end());
  auto append = [&squish](const uint8_t* bytes, size_t size) -> Error {
    try {
      squish.insert(squish.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return {ErrorKind::kEncodeBuffers};
    }
    return {};
  };
  EncodeStats stats;
  return Encode_PackPieces(*list, source.size(), threads, false, pieces, append, stats, callbacks);
}

Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  try {
    return EncodeInto(source, squish, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

} // namespace trelk
