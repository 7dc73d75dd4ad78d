// The decode run over a squish stream: the stream is read in large blocks
// from where the header reader left it to its end, never sought, so a pipe
// serves as well as a file; the decoded chunks are gathered and written in
// large blocks.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "platform.h"
#include "unsquish_internal.h"
#include "workers.h"

namespace trelk {

namespace {

// One read of the squish stream; one write of the destination, at least.
constexpr size_t kReadBytes = size_t{4} << 20;
constexpr size_t kWriteBytes = size_t{4} << 20;
// The window keeps the bytes after the current chunk that a chunk may look
// at, then takes a block; zeros after the file's end fill the last input
// area.
constexpr size_t kInputBytes = kUnsquishLookahead + kReadBytes + kDecodeInputSlack;
constexpr size_t kOutputBytes = kWriteBytes + kDecodeOutputArea;
static_assert(kReadBytes >= kUnsquishLookahead, "one block gives a chunk its lookahead");

// The squish stream as a window of its packed data.
class StreamFeed {
public:
  StreamFeed(FILE* stream, uint8_t* window, uint64_t base, const Callbacks* callbacks)
      : stream_(stream), window_(window), base_(base), callbacks_(callbacks) {
    bytes_.data = window;
    bytes_.padded = kDecodeInputSlack;
    const long long size = Platform_RegularFileSize(fileno(stream));
    fileSize_ = size > 0 ? static_cast<uint64_t>(size) : 0;
  }

  // The view at data offset `chunk`, which lies inside the bytes read.
  Error View(uint64_t chunk, Unsquish_View& v) {
    if (!bytes_.end && !bytes_.failed && chunk + kUnsquishLookahead > bytes_.first + bytes_.held) Refill(chunk);
    return bytes_.View(chunk, v);
  }

private:
  void Refill(uint64_t chunk) {
    const size_t keep = static_cast<size_t>(bytes_.first + bytes_.held - chunk);
    std::memmove(window_, window_ + (chunk - bytes_.first), keep);
    bytes_.first = chunk;
    const size_t n = std::fread(window_ + keep, 1, kReadBytes, stream_);
    bytes_.held = keep + n;
    if (n < kReadBytes) {
      if (std::ferror(stream_)) {
        bytes_.failed = true;
        bytes_.osError = errno;
      } else {
        bytes_.end = true;
      }
    }
    std::memset(window_ + bytes_.held, 0, kDecodeInputSlack);
    if (callbacks_ && callbacks_->progress)
      callbacks_->progress(callbacks_->user, base_ + bytes_.first + bytes_.held, fileSize_);
  }

  FILE* stream_;
  uint8_t* window_;
  uint64_t base_;
  const Callbacks* callbacks_;
  uint64_t fileSize_ = 0;
  Unsquish_Bytes bytes_; // the window's bytes
};

// The destination as a batch of decoded chunks; none in timing mode, where
// every chunk is decoded to the same place.
class DestSink {
public:
  DestSink(int fd, uint8_t* batch) : fd_(fd), batch_(batch) {}
  uint8_t* Room() { return batch_ + filled_; }
  bool Commit(uint32_t n) {
    if (fd_ < 0) return true;
    filled_ += n;
    return filled_ < kWriteBytes || Flush();
  }
  bool Flush() {
    if (filled_ == 0) return true;
    const bool ok = Platform_WriteFull(fd_, batch_, filled_) == 1;
    filled_ = 0;
    return ok;
  }

private:
  int fd_;
  uint8_t* batch_;
  size_t filled_ = 0;
};

} // namespace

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
  run.input = static_cast<uint8_t*>(Platform_Allocate(kInputBytes));
  run.output = static_cast<uint8_t*>(Platform_Allocate(kOutputBytes));
  run.area = static_cast<uint8_t*>(Platform_Allocate(kDecodeInputArea));
  if (!run.input || !run.output || !run.area) return {ErrorKind::kWorkBuffer};
  std::memset(run.area, 0, kDecodeInputArea);
  return {};
}

Error Unsquish_Chunks(DecodeRun& run, const DecodeTable& table, const UnsquishOptions& options) {
  if (options.decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  // Offsets in errors count from the file's start; a pipe cannot tell where
  // it stands, and its offsets count from the first packed byte.
  const off_t at = ftello(run.squish);
  const uint64_t base = at > 0 ? static_cast<uint64_t>(at) : 0;
  StreamFeed feed(run.squish, run.input, base, options.callbacks);
  DestSink sink(run.dest, run.output);
  Error e = Unsquish_Serial(table, options.decoder, options.repeats, run.area, base, feed, sink, run.total);
  // What was decoded before a failure is written, unless writing failed.
  if (e.kind != ErrorKind::kDestWrite && !sink.Flush()) e = {ErrorKind::kDestWrite, 0, errno};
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
