// SPDX-License-Identifier: MIT
// The whole-buffer encode: the steps of `ok e`, with memory in place of the
// source and squish files.
#include <memory>
#include <new>
#include <type_traits>

#include "api/api_internal.h"
#include "common/platform.h"
#include "common/pool.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// A CodeList lives in a Platform_Allocate block, released without a destructor call.
static_assert(std::is_trivially_destructible_v<CodeList>);

Error Api_Encode(Workers_Pool& pool, std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                 const EncodeOptions& options) {
  FrequencyCounts counts = {};
  if (Error e = Encode_CountBuffer(pool, source, counts, options)) return e;
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  std::unique_ptr<CodeList, Platform_ReleaseBlock> list(new (listBlock) CodeList);
  if (Error e = Encoder_FitCode(counts, *list)) return e;

  const std::string header = CodeListIO_Format(list->count, list->entries);
  // Room for the usual case, so the chunks are appended without copies.
  squish.reserve(header.size() + source.size() + source.size() / 8 + kChunkMaxBytes);
  squish.assign(header.begin(), header.end());
  uint64_t squished = 0;
  return Encode_PackBuffer(pool, *list, source, squish, squished, options);
}

// The one place a failed allocation of `squish` (std::bad_alloc) becomes an
// Error.
Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  Workers_Lease lease; // the count and the packing share the threads
  try {
    return Api_Encode(lease.pool(), source, squish, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

} // namespace trelk
