// The whole-buffer encode: the steps of `ok e`, with memory in place of the
// source and squish files.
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

static Error EncodeInto(std::span<const uint8_t> source, std::vector<uint8_t>& squish) {
  FrequencyCounts counts = {};
  for (size_t at = 0; at < source.size(); at += kBlockBytes)
    Frequency_CountBlock(source.data() + at, static_cast<uint32_t>(std::min<size_t>(kBlockBytes, source.size() - at)),
                         counts);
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
  Platform_Vector<uint8_t> pack(kPackBufferBytes);
  auto append = [&squish](const uint8_t* bytes, uint32_t size) {
    squish.insert(squish.end(), bytes, bytes + size);
    return true;
  };
  uint64_t squished = 0;
  // As the encoding pass reads a file: an empty source is one empty block,
  // and a size that is a multiple of the block size ends with a full block.
  size_t at = 0;
  do {
    const auto n = static_cast<uint16_t>(std::min<size_t>(kBlockBytes, source.size() - at));
    if (Error e = Encode_BlockChunks(*list, n, source.data() + at, pack.data(), squished, append)) return e;
    at += n;
  } while (at < source.size());
  return {};
}

Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions&) {
  try {
    return EncodeInto(source, squish);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

} // namespace trelk
