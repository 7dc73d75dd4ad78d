// SPDX-License-Identifier: MIT
// The whole-buffer encode: the steps of `ok e`, with memory in place of the
// source and squish files.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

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
Error FitTo(std::span<const uint8_t> source, const EncodeOptions& options, Workers_Pool* pool, FittedCode& code) {
  FrequencyCounts counts = {};
  if (Error e = Encode_CountBuffer(source, counts, options, pool)) return e;
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return {ErrorKind::kEncodeBuffers};
  code.list.reset(new (listBlock) CodeList);
  if (Error e = Encoder_FitCode(counts, *code.list)) return e;
  code.header = CodeListIO_Format(code.list->count, code.list->entries);
  return {};
}

Error EncodeInto(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options,
                 Workers_Pool* pool) {
  FittedCode code;
  if (Error e = FitTo(source, options, pool, code)) return e;
  // Room for the usual case, so the chunks are appended without copies.
  squish.reserve(code.header.size() + source.size() + source.size() / 8 + kChunkMaxBytes);
  squish.assign(code.header.begin(), code.header.end());
  uint64_t squished = 0;
  return Encode_PackBuffer(*code.list, source, squish, squished, options, pool);
}

Error EncodeInto(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                 const EncodeOptions& options, Workers_Pool* pool) {
  FittedCode code;
  if (Error e = FitTo(source, options, pool, code)) return e;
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
  if (Error e = Encode_PackBufferTo(*code.list, source, put, squished, options, pool)) return e;
  if (!fits) return {ErrorKind::kOutputTooSmall, size};
  written = static_cast<size_t>(size);
  return {};
}

} // namespace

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

Error Encoder::Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  try {
    Workers_Pool* const pool = PoolOf(state_);
    if (!pool) return {ErrorKind::kEncodeBuffers};
    return EncodeInto(source, squish, options, pool);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encoder::Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
                      const EncodeOptions& options) {
  written = 0;
  try {
    Workers_Pool* const pool = PoolOf(state_);
    if (!pool) return {ErrorKind::kEncodeBuffers};
    return EncodeInto(source, squish, written, options, pool);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

size_t EncodeBound(size_t sourceBytes) {
  // Far below 2^64 for any size_t: 8 bytes a source byte at most.
  const uint64_t bound = kCodeListMaxTextBytes + Encode_ChunksBound(sourceBytes);
  return sourceBytes > UINT64_MAX / 16 || bound > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bound);
}

Error Encode(std::span<const uint8_t> source, std::vector<uint8_t>& squish, const EncodeOptions& options) {
  try {
    return EncodeInto(source, squish, options, nullptr);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encode(std::span<const uint8_t> source, std::span<uint8_t> squish, size_t& written,
             const EncodeOptions& options) {
  written = 0;
  try {
    return EncodeInto(source, squish, written, options, nullptr);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

} // namespace trelk
