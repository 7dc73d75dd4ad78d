#include "shell/unsquish.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/exit_status.h"
#include "common/platform.h"
#include "decoders/decoders.h"
#include "shell/settings.h"

static uint8_t RepeatCount;
static constexpr uint8_t kTimingRepeats = 100;

[[noreturn]] static void Fail(ExitStatus status, const char* format, const char* name) {
  std::printf(format, name);
  Trelk_Exit(status);
}

// The run owns its streams and buffer until it returns, also when a failure
// ends it early through an exit hook that unwinds (tests, fuzz targets).
struct CloseStream {
  void operator()(FILE* f) const { std::fclose(f); }
};
struct ReleaseBlock {
  void operator()(uint8_t* p) const { Platform_Release(p); }
};

uint16_t UnsquishFile(FILE* squishStream, const uint8_t* table, const char* destName) {
  std::unique_ptr<FILE, CloseStream> squish(squishStream);
  std::unique_ptr<FILE, CloseStream> dest;
  if (WriteOutput == 1) {
    dest.reset(std::fopen(destName, "wb"));
    if (!dest) Fail(kExitDestCreate, "Trelk: Unable to write %s\n", destName);
  }
  // One block per run: the input area, then the output area, each sized so
  // that no chunk, however damaged, takes a decoder outside it (decoders.h).
  std::unique_ptr<uint8_t, ReleaseBlock> work(
      static_cast<uint8_t*>(Platform_Allocate(kDecodeInputArea + kDecodeOutputArea)));
  if (!work) {
    std::printf("Trelk: Unable to allocate buffer for unsquish\n");
    Trelk_Exit(kExitWorkBuffer);
  }
  uint8_t* const input = work.get();
  uint8_t* const output = input + kDecodeInputArea;
  // Bytes past a short read are never part of a chunk, but a damaged one may
  // look at them; zero keeps that the same on every run.
  std::memset(input, 0, kDecodeInputArea);

  if (TimingMode == 0) {
    RepeatCount = 1;
    std::printf("...\n");
  } else {
    RepeatCount = kTimingRepeats;
    std::printf(" (%u times)...\n", static_cast<unsigned>(kTimingRepeats));
  }
  const Decoder decode = UseThreadedDecoder == 1 ? ThreadedDecode : CCodec_Decode;

  // From here on only raw reads on the handle: seek it to the stream's
  // logical position, behind what the stream read ahead while the header
  // was parsed. (A stream seek is not enough: it may stay inside its buffer.)
  const int fd = fileno(squish.get());
  off_t chunk = ftello(squish.get());
  if (chunk < 0 || lseek(fd, chunk, SEEK_SET) < 0) Fail(kExitSquishRead, "Trelk: Unable to read %s\n", SquishName.c_str());

  uint64_t total = 0;
  for (;;) {
    const long got = Platform_ReadFull(fd, input, kChunkMaxBytes);
    if (got < 0) Fail(kExitSquishRead, "Trelk: Unable to read %s\n", SquishName.c_str());
    if (got == 0) break;
    uint32_t count = 0;
    uint16_t result = 0;
    for (unsigned r = 0; r < RepeatCount; ++r) {
      count = 0;
      result = decode(table, input, output, &count);
      total += count;
    }
    if (static_cast<long>(result) - 1 > got) {
      std::printf("Trelk: Damaged squish file %s at offset %lld\n", SquishName.c_str(),
                  static_cast<long long>(chunk));
      Trelk_Exit(kExitDamaged);
    }
    if (dest && !Platform_WriteFull(fileno(dest.get()), output, count))
      Fail(kExitDestWrite, "Trelk: Unable to write %s\n", destName);
    if (count > kBlockBytes) {
      std::printf("Trelk: Decoded data too big!  (%d)\n", static_cast<int>(count));
      Trelk_Exit(kExitDecodedTooBig);
    }
    chunk += result - 1;
    if (lseek(fd, chunk, SEEK_SET) < 0) Fail(kExitSquishRead, "Trelk: Unable to read %s\n", SquishName.c_str());
  }
  squish.reset();
  if (dest && std::fclose(dest.release()) != 0) Fail(kExitDestWrite, "Trelk: Unable to write %s\n", destName);
  work.reset();
  std::printf("Total unsquished: %" PRIu64 "\n", total);
  return 1;
}
