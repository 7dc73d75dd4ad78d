#include "encoder/encode.h"

#include <cinttypes>
#include <cstring>
#include <memory>

#include "common/exit_status.h"
#include "common/platform.h"
#include "encoder/code_list.h"
#include "shell/settings.h"

static void StoreBigEndian64(uint8_t* at, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(at, &v, 8);
}

uint32_t HuffTree_EncodeBlock(const SymbolCode* list, uint16_t n, uint16_t endSymbol,
                              uint8_t* out, uint32_t& size, const uint8_t* in) {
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

[[noreturn]] static void FailWrite(const char* squishName) {
  std::printf("Unable to write %s\n", squishName);
  Trelk_Exit(kExitSquishWrite);
}

// The pass owns the source stream and its buffers until it returns, also when
// a failure ends it early through an exit hook that unwinds (tests, fuzz
// targets). The squish stream becomes the pass's once the source is open.
struct CloseStream {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct ReleaseBlock {
  void operator()(uint8_t* p) const { Platform_Release(p); }
};

uint16_t EncodeFile(const SymbolCode* list, const char* sourceName, FILE* squishStream,
                    const char* squishName) {
  std::unique_ptr<FILE, CloseStream> source(std::fopen(sourceName, "rb"));
  if (!source) {
    std::printf("Trelk: Can't open: %s\n", sourceName);
    return 0;
  }
  std::unique_ptr<FILE, CloseStream> squish(squishStream);
  std::unique_ptr<uint8_t, ReleaseBlock> inputBlock(static_cast<uint8_t*>(Platform_Allocate(kBlockBytes)));
  std::unique_ptr<uint8_t, ReleaseBlock> outputBlock(static_cast<uint8_t*>(Platform_Allocate(kPackBufferBytes)));
  uint8_t* const input = inputBlock.get();
  uint8_t* const output = outputBlock.get();
  if (!input || !output) {
    std::printf("Trelk: Unable to allocate buffers for encoding\n");
    Trelk_Exit(kExitEncodeBuffers);
  }
  // Raw writes go to the handle, so the header still in the stream's buffer
  // must reach the file first.
  if (std::fflush(squish.get()) != 0) FailWrite(squishName);
  const int in = fileno(source.get());
  const int out = fileno(squish.get());
  uint64_t sourceTotal = 0;
  uint64_t squishedTotal = 0;
  for (bool first = true;; first = false) {
    long n = Platform_ReadFull(in, input, kBlockBytes);
    if (n < 0) {
      std::printf("Trelk: Unable to read %s\n", sourceName);
      Trelk_Exit(kExitSourceReread);
    }
    // A handle that cannot tell its end (not a regular file) ends on an empty
    // read; only an empty source makes a chunk of the end code alone.
    if (n == 0 && !first) break;
    sourceTotal += static_cast<uint64_t>(n);
    uint32_t size;
    HuffTree_EncodeBlock(list, static_cast<uint16_t>(n), kEndSymbol, output, size, input);
    squishedTotal += size;
    if (size > kChunkMaxBytes) {
      std::printf("Squished data too big!  (%d)\n", static_cast<int>(size));
      Trelk_Exit(kExitChunkTooBig);
    }
    if (WriteOutput == 1 && !Platform_WriteFull(out, output, size)) FailWrite(squishName);
    int atEnd = Platform_AtEndOfFile(in);
    if (atEnd < 0) {
      std::printf("Trelk: Unable to read %s\n", sourceName);
      Trelk_Exit(kExitSourceReread);
    }
    if (atEnd == 1) break;
  }
  source.reset();
  if (std::fclose(squish.release()) != 0) FailWrite(squishName);
  inputBlock.reset();
  outputBlock.reset();

  std::printf("File %s: Size %" PRIu64 ", squished %" PRIu64, sourceName, sourceTotal, squishedTotal);
  if (sourceTotal == 0)
    std::printf("\n");
  else
    std::printf(" (%4.2f bits/symbol)\n",
                static_cast<double>(squishedTotal) * 8.0 / static_cast<double>(sourceTotal));
  return 1;
}
