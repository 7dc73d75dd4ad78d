#include <cstring>
#include <memory>

#include "platform.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

// The encoding pass writes its chunks in batches of at least this many bytes.
static constexpr size_t kWriteBatchBytes = 256 * 1024;

static void StoreBigEndian64(uint8_t* at, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

uint32_t HuffTree_EncodeBlock(const CodeList& list, uint16_t n, uint16_t endSymbol, uint8_t* out,
                              uint32_t& size, const uint8_t* in) {
  // The codes as left-aligned 64-bit words, looked up once per block so the
  // loop below is one load per byte.
  uint64_t bits[256];
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) {
    const SymbolCode* e = HuffTree_FindCode(list, static_cast<uint16_t>(b));
    bits[b] = SymbolCode_Bits(*e);
    lengths[b] = e->length;
  }
  // `acc` holds the pending bits at its top; fewer than 8 are pending between
  // symbols, so pending + one code of at most 56 bits always fits. Each step
  // stores the whole word and moves on by the whole bytes it completed.
  uint8_t* at = out;
  uint64_t acc = 0;
  unsigned pending = 0;
  auto put = [&](uint64_t code, unsigned length) {
    acc |= code >> pending;
    pending += length;
    StoreBigEndian64(at, acc);
    at += pending / 8;
    acc <<= pending & ~7u;
    pending &= 7;
  };
  for (uint16_t i = 0; i < n; ++i) put(bits[in[i]], lengths[in[i]]);
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  put(SymbolCode_Bits(*end), end->length);
  if (pending) StoreBigEndian64(at++, acc);
  size = static_cast<uint32_t>(at - out);
  return size;
}

uint16_t HuffTree_BytesThatFit(const CodeList& list, uint16_t n, uint16_t endSymbol, const uint8_t* in) {
  const SymbolCode* end = HuffTree_FindCode(list, endSymbol);
  const uint64_t room = uint64_t{kChunkMaxBytes} * 8 - end->length;
  uint8_t lengths[256];
  for (int b = 0; b < 256; ++b) lengths[b] = HuffTree_FindCode(list, static_cast<uint16_t>(b))->length;
  uint64_t used = 0;
  for (uint16_t i = 0; i < n; ++i) {
    used += lengths[in[i]];
    if (used > room) return i;
  }
  return n;
}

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
