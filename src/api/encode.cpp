// SPDX-License-Identifier: MIT
// The whole-buffer encode: the steps of `ok e`, with memory in place of the
// source and squish files.
#include <cstring>
#include <memory>
#include <new>
#include <string>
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

namespace {

struct FittedCode {
  std::unique_ptr<CodeList, Platform_ReleaseBlock> list;
  std::string header;
};

// The count, the code fitted to it and the header that states it.
Error FitTo(Workers_Pool& pool, std::span<const uint8_t> source, const EncodeOptions& options, FittedCode& code) {
  FrequencyCounts counts = {};
  if (Error e = Encode_CountBuffer(pool, source, counts, options)) return e;
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  code.list.reset(new (listBlock) CodeList);
  if (Error e = Encoder_FitCode(counts, *code.list)) return e;
  code.header = CodeListIO_Format(code.list->count, code.list->entries);
  return {};
}

} // namespace

Error Api_Encode(Workers_Pool& pool, std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                 const EncodeOptions& options) {
  FittedCode code;
  if (Error e = FitTo(pool, source, options, code)) return e;
  // Room for the usual case, so the chunks are appended without copies.
  squish.reserve(code.header.size() + source.size() + source.size() / 8 + kChunkMaxBytes);
  squish.assign(code.header.begin(), code.header.end());
  uint64_t squished = 0;
  return Encode_PackBuffer(pool, *code.list, source, squish, squished, options);
}

Error Api_EncodeInto(Workers_Pool& pool, std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                     const EncodeOptions& options) {
  FittedCode code;
  if (Error e = FitTo(pool, source, options, code)) return e;
  // Past the room the pass goes on counting, so the failure can say how
  // much the file needs.
  uint64_t size = code.header.size();
  const bool headerFits = code.header.size() <= squish.size();
  if (headerFits) std::memcpy(squish.data(), code.header.data(), code.header.size());
  bool fits = headerFits;
  auto put = [&](const uint8_t* bytes, size_t n) -> Error {
    if (fits && n <= squish.size() - size) {
      std::memcpy(squish.data() + size, bytes, n);
    } else {
      fits = false;
    }
    size += n;
    return {};
  };
  uint64_t squished = 0;
  if (Error e = Encode_PackBufferTo(pool, *code.list, source, put, squished, options)) return e;
  if (!fits) return {ErrorKind::kOutputTooSmall, size};
  written = static_cast<size_t>(size);
  return {};
}

size_t EncodeBound(size_t sourceBytes) {
  // Far below 2^64 for any size_t: 8 bytes a source byte at most.
  const uint64_t bound = kCodeListMaxTextBytes + Encode_ChunksBound(sourceBytes);
  return sourceBytes > UINT64_MAX / 16 || bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
}

// The context's threads: the one place an encode finds the pool it runs on.
struct Encoder::State {
  // Through the library's allocator, so that a test can make it fail.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Platform_Allocate(size); }
  static void operator delete(void* block) noexcept { Platform_Release(block); }

  Workers_Pool pool;
};

Encoder::Encoder() = default;
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

static Workers_Pool* PoolOf(std::unique_ptr<Encoder::State>& state) {
  if (!state) state.reset(new (std::nothrow) Encoder::State);
  return state ? &state->pool : nullptr;
}

// Each public encode: the one place a failed allocation of `squish`
// (std::bad_alloc) becomes an Error.
Error Encoder::Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  Workers_Pool* const pool = PoolOf(state_);
  if (!pool) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  try {
    return Api_Encode(*pool, source, squish, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encoder::Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                      const EncodeOptions& options) {
  written = 0;
  Workers_Pool* const pool = PoolOf(state_);
  if (!pool) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  try {
    return Api_EncodeInto(*pool, source, squish, written, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  Workers_Lease lease; // the count and the packing share the threads
  try {
    return Api_Encode(lease.pool(), source, squish, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
             const EncodeOptions& options) {
  written = 0;
  Workers_Lease lease;
  try {
    return Api_EncodeInto(lease.pool(), source, squish, written, options);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

} // namespace trelk
