#include <memory>
#include <unistd.h>

#include "platform.h"
#include "unsquish_internal.h"

namespace trelk {

DecodeRun::~DecodeRun() {
  if (squish) std::fclose(squish);
  if (dest) std::fclose(dest);
  Platform_Release(work);
}

Error Unsquish_Open(FILE* squish, const char* destName, DecodeRun& run) {
  run.squish = squish;
  if (destName) {
    run.dest = std::fopen(destName, "wb");
    if (!run.dest) return {ErrorKind::kDestCreate};
  }
  // One block per run: the input area, then the output area, each sized so
  // that no chunk, however damaged, takes a decoder outside it (decoders.h).
  run.work = static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes));
  if (!run.work) return {ErrorKind::kWorkBuffer};
  return {};
}

Error Unsquish_Chunks(DecodeRun& run, const DecodeTable& table, DecoderKind decoder, unsigned repeats) {
  if (decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  // From here on only raw reads on the handle, from the stream's logical
  // position: a stream seek is not enough, since it may stay inside the
  // buffer the stream filled while the header was parsed.
  const int fd = fileno(run.squish);
  const off_t start = ftello(run.squish);
  if (start < 0) return {ErrorKind::kSquishRead};
  auto read = [fd](uint64_t offset, uint8_t* input, size_t max) -> long {
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return -1;
    return Platform_ReadFull(fd, input, max);
  };
  const int out = run.dest ? fileno(run.dest) : -1;
  auto write = [out](const uint8_t* bytes, uint32_t n) { return out < 0 || Platform_WriteFull(out, bytes, n) == 1; };
  if (Error e = Unsquish_Loop(table, decoder, repeats, run.work, static_cast<uint64_t>(start), read, write, run.total))
    return e;
  std::fclose(run.squish);
  run.squish = nullptr;
  if (run.dest) {
    const int closed = std::fclose(run.dest);
    run.dest = nullptr;
    if (closed != 0) return {ErrorKind::kDestWrite};
  }
  Platform_Release(run.work);
  run.work = nullptr;
  return {};
}

} // namespace trelk
