#include <cstring>
#include <memory>

#include "platform.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

// The encoding pass writes its chunks in batches of at least this many bytes.
static constexpr size_t kWriteBatchBytes = 256 * 1024;

Error Encode_PackFile(const CodeList& list, const char* sourceName, FILE* squishStream, uint64_t expectedBytes,
                 EncodeStats& stats) {
  std::unique_ptr<FILE, Platform_CloseStream> squish(squishStream);
  std::unique_ptr<FILE, Platform_CloseStream> source(std::fopen(sourceName, "rb"));
  if (!source) return {ErrorKind::kSourceReopen};
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> inputBlock(static_cast<uint8_t*>(Platform_Allocate(kBlockBytes)));
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> outputBlock(
      static_cast<uint8_t*>(Platform_Allocate(kPackBufferBytes)));
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> batchBlock(
      static_cast<uint8_t*>(Platform_Allocate(kWriteBatchBytes + kChunkMaxBytes)));
  uint8_t* const input = inputBlock.get();
  uint8_t* const output = outputBlock.get();
  uint8_t* const batch = batchBlock.get();
  if (!input || !output || !batch) return {ErrorKind::kEncodeBuffers};
  // Raw writes go to the handle, so the header still in the stream's buffer
  // must reach the file first.
  if (std::fflush(squish.get()) != 0) return {ErrorKind::kSquishWrite};
  const int in = fileno(source.get());
  const int out = fileno(squish.get());
  // Chunks go out in batches: one write per chunk spent more time in the
  // kernel than the packing of a typical chunk takes.
  size_t batched = 0;
  auto flush = [&] {
    const bool ok = batched == 0 || Platform_WriteFull(out, batch, batched) == 1;
    batched = 0;
    return ok;
  };
  auto write = [&](const uint8_t* bytes, uint32_t size) {
    std::memcpy(batch + batched, bytes, size);
    batched += size;
    return batched < kWriteBatchBytes || flush();
  };
  stats = {};
  // The end of a regular file is where its size says; a handle that cannot
  // tell (not a regular file) ends on an empty read. The size is taken once,
  // not per block, and looked at again at the end, so a file that changed
  // while it was read is still caught.
  const long long size = Platform_RegularFileSize(in);
  for (bool first = true;; first = false) {
    const long n = Platform_ReadFull(in, input, kBlockBytes);
    if (n < 0) return {ErrorKind::kSourceReread};
    // Only an empty source makes a chunk of the end code alone.
    if (n == 0 && !first) break;
    stats.sourceBytes += static_cast<uint64_t>(n);
    // A file that grew since the count has bytes its code may not cover.
    if (stats.sourceBytes > expectedBytes) return {ErrorKind::kSourceChanged, stats.sourceBytes};
    if (Error e = Encode_BlockChunks(list, static_cast<uint16_t>(n), input, output, stats.squishedBytes, write))
      return e;
    if (size >= 0 && stats.sourceBytes >= static_cast<uint64_t>(size)) break;
  }
  if (stats.sourceBytes != expectedBytes || Platform_RegularFileSize(in) != size)
    return {ErrorKind::kSourceChanged, stats.sourceBytes};
  if (!flush()) return {ErrorKind::kSquishWrite};
  source.reset();
  if (std::fclose(squish.release()) != 0) return {ErrorKind::kSquishWrite};
  return {};
}

} // namespace trelk
