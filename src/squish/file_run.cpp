// SPDX-License-Identifier: MIT
// The decode run over a squish stream, read through file_feed.h; the
// decoded chunks are gathered and written in large blocks.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "common/io_sizes.h"
#include "common/platform.h"
#include "common/workers.h"
#include "file_feed.h"
#include "chunk_loop.h"
#include "parallel_run.h"

namespace trelk {

namespace {

// The most a batch of output holds; the batch goes out once it holds the
// destination's write (io_sizes.h), and runs of a parallel piece at least
// that long are written from where they lie.
constexpr size_t kWriteBytes = size_t{1} << 20;
constexpr size_t kOutputBytes = kWriteBytes + kDecodeOutputArea;
static_assert(kIoDiskWriteBytes <= kWriteBytes && kIoMemoryWriteBytes <= kWriteBytes &&
                  kIoPipeWriteBytes <= kWriteBytes && kIoOtherWriteBytes <= kWriteBytes,
              "a batch of the destination's write size fits the output");

// The destination as a batch of decoded chunks; none in timing mode, where
// every chunk is decoded to the same place.
class DestSink {
public:
  DestSink(int fd, uint8_t* batch)
      : fd_(fd), batch_(batch), writeBytes_(fd >= 0 ? Io_WriteBytes(Io_PlaceOf(fd)) : kWriteBytes) {}
  uint8_t* Room() { return batch_ + filled_; }
  Error Commit(uint32_t n) {
    if (fd_ < 0) return {};
    filled_ += n;
    return filled_ < writeBytes_ ? Error{} : Flush();
  }
  // Bytes decoded elsewhere, after those committed: large runs are written
  // from where they lie.
  Error Append(const uint8_t* bytes, size_t n) {
    if (fd_ < 0) return {};
    if (n < writeBytes_) {
      if (filled_ + n > writeBytes_)
        if (Error e = Flush()) return e;
      std::memcpy(batch_ + filled_, bytes, n);
      filled_ += n;
      return filled_ < writeBytes_ ? Error{} : Flush();
    }
    if (Error e = Flush()) return e;
    return Io_WriteSliced(fd_, bytes, n, writeBytes_, ErrorKind::kDestWrite);
  }
  Error Flush() {
    if (filled_ == 0) return {};
    const size_t n = filled_;
    filled_ = 0;
    return Io_WriteSliced(fd_, batch_, n, writeBytes_, ErrorKind::kDestWrite);
  }

private:
  int fd_;
  uint8_t* batch_;
  size_t writeBytes_;
  size_t filled_ = 0;
};

constexpr size_t kPieceTouchedBytes = (size_t{5} << 20) / 2; // 1 MiB in, about 1.5 MiB out
constexpr unsigned kLeastWorkers = 4;

} // namespace

Unsquish_StreamWindow Unsquish_StreamWindowFor(unsigned threads, int destFd) {
  const Unsquish_StreamWindow all{threads, Unsquish_Window(threads)};
  if (destFd < 0 || Io_PlaceOf(destFd) == IoPlace::kOther) return all;
  const size_t cache = Platform_LastCacheBytes();
  if (cache == 0) return all;
  // Half the cache, the rest for the decode tables and for the consumer
  // of the output (a pipe's reader, `tar x`): on this machine's 32 MiB,
  // 6 pieces and 4 workers ran as fast as 9 and 7 into a file and 3-8 %
  // faster into `| cat` and `| tar x`.
  const size_t fits = cache / 2 / kPieceTouchedBytes;
  const unsigned workers =
      fits < kLeastWorkers + 2 ? kLeastWorkers : static_cast<unsigned>(std::min<size_t>(fits - 2, threads));
  return workers >= threads ? all : Unsquish_StreamWindow{workers, Unsquish_Window(workers)};
}

DecodeRun::~DecodeRun() {
  if (squish) std::fclose(squish);
  if (dest >= 0) close(dest);
  Platform_Release(input);
  Platform_Release(output);
  Platform_Release(area);
}

Error Unsquish_Open(FILE* squish, int destFd, DecodeRun& run) {
  run.squish = squish;
  run.dest = destFd;
  run.input = static_cast<uint8_t*>(Platform_Allocate(kStreamWindowBytes));
  if (!run.input) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  run.output = static_cast<uint8_t*>(Platform_Allocate(kOutputBytes));
  if (!run.output) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  run.area = static_cast<uint8_t*>(Platform_Allocate(kDecodeInputArea));
  if (!run.area) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  std::memset(run.area, 0, kDecodeInputArea);
  return {};
}

Error Unsquish_Chunks(DecodeRun& run, const DecodeTable& table, const UnsquishOptions& options) {
  if (options.decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  // Offsets in errors count from the file's start, a pipe's too.
  const uint64_t base = run.base;
  FileFeed feed(run.squish, run.input, base, options.callbacks);
  DestSink sink(run.dest, run.output);
  const unsigned threads =
      options.decoder == DecoderKind::kFast && options.repeats == 1 ? Platform_Threads(options.threads) : 1;
  const uint64_t pieceBytes = options.segmentBytes != 0 ? options.segmentBytes : kStreamPieceBytes;
  // A file of a few pieces gains nothing from threads.
  const long long size = Platform_RegularFileSize(fileno(run.squish));
  bool parallel = threads > 1 && (options.segmentBytes != 0 || size < 0 ||
                                  static_cast<uint64_t>(size) >= base + 4 * pieceBytes);
  Error e;
  Unsquish_PieceSet set;
  const Unsquish_StreamWindow window = Unsquish_StreamWindowFor(threads, run.dest);
  // Without memory for the pieces the run takes one thread.
  if (parallel && set.Make(window.pieces, Unsquish_OutputBytes(pieceBytes), FilePieces::InputBytes(pieceBytes)))
    parallel = false;
  if (parallel) {
    // The serial run's read window is not used here: it carries each
    // piece's lookahead to the next.
    FilePieces reader(run.squish, base, pieceBytes, run.input);
    const Callbacks* const callbacks = options.callbacks;
    const uint64_t fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint64_t reported = 0;
    auto fill = [&reader](uint64_t k, Unsquish_Piece& piece) { reader.Fill(k, piece); };
    auto progress = [&](uint64_t done) {
      if (!callbacks || !callbacks->progress || done - reported < (uint64_t{1} << 20)) return;
      reported = done;
      const uint64_t reached = base + done;
      callbacks->progress(callbacks->user, fileSize != 0 && reached > fileSize ? fileSize : reached, fileSize);
    };
    Workers_Lease lease;
    uint64_t next = 0;
    e = Unsquish_Parallel(table, lease.pool(), window.threads, pieceBytes, set.Pieces(), run.area, base, fill, sink,
                          progress, [](Unsquish_Piece&) {}, run.total, next);
  } else {
    e = Unsquish_Serial(table, options.decoder, options.repeats, run.area, base, feed, sink, run.total);
  }
  // What was decoded before a failure is written, unless writing failed.
  if (e.kind != ErrorKind::kDestWrite)
    if (Error flushed = sink.Flush()) e = flushed;
  if (e) return e;
  std::fclose(run.squish);
  run.squish = nullptr;
  if (run.dest >= 0) {
    const int closed = close(run.dest);
    run.dest = -1;
    if (closed != 0) return {ErrorKind::kDestWrite, 0, errno};
  }
  Platform_Release(run.input);
  Platform_Release(run.output);
  Platform_Release(run.area);
  run.input = run.output = run.area = nullptr;
  return {};
}

} // namespace trelk
