// The decode run over a squish stream: the stream is read in large blocks
// from where the header reader left it to its end, never sought, so a pipe
// serves as well as a file; the decoded chunks are gathered and written in
// large blocks.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "io_sizes.h"
#include "platform.h"
#include "unsquish_internal.h"
#include "unsquish_parallel.h"
#include "workers.h"

namespace trelk {

namespace {

// The one-thread run's read of the squish stream, and the most a batch of
// output holds; the batch goes out once it holds the destination's write.
constexpr size_t kReadBytes = size_t{4} << 20;
constexpr size_t kWriteBytes = size_t{4} << 20;
// The window keeps the bytes after the current chunk that a chunk may look
// at, then takes a block; zeros after the file's end fill the last input
// area.
constexpr size_t kInputBytes = kUnsquishLookahead + kReadBytes + kDecodeInputSlack;
constexpr size_t kOutputBytes = kWriteBytes + kDecodeOutputArea;
static_assert(kIoDiskWriteBytes <= kWriteBytes && kIoMemoryWriteBytes <= kWriteBytes &&
                  kIoPipeWriteBytes <= kWriteBytes && kIoOtherWriteBytes <= kWriteBytes,
              "a batch of the destination's write size fits the output");
// A parallel run's piece: one read of the stream each; and the most output
// a piece keeps.
constexpr uint64_t kStreamPieceBytes = uint64_t{1} << 20;
constexpr size_t kPieceOutputCap = size_t{4} << 20;
static_assert(kInputBytes >= kUnsquishLookahead + (size_t{1} << 20), "the read window serves as the pieces' carry");
// A read may end up to a stream block (at most 1 MiB) short of kReadBytes.
static_assert(kReadBytes - (size_t{1} << 20) >= kUnsquishLookahead, "one read gives a chunk its lookahead");

// The stream's block: a read that ends on a multiple of it leaves the
// stream's own buffer empty, so the next large read goes straight from the
// file into ours, one system call each.
size_t StreamBlock(FILE* stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_blksize > 0 && st.st_blksize <= (1 << 20)
             ? static_cast<size_t>(st.st_blksize)
             : 4096;
}

// `want` bytes or a little less, so that a read from file offset `at` ends
// on a block boundary.
size_t EndOnBlock(uint64_t at, size_t want, size_t block) {
  const size_t over = static_cast<size_t>((at + want) % block);
  return want > over ? want - over : want;
}

// The squish stream as a window of its packed data.
class StreamFeed {
public:
  StreamFeed(FILE* stream, uint8_t* window, uint64_t base, const Callbacks* callbacks)
      : stream_(stream), window_(window), base_(base), callbacks_(callbacks), block_(StreamBlock(stream)) {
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
    const size_t want = EndOnBlock(base_ + bytes_.first + keep, kReadBytes, block_);
    const size_t n = std::fread(window_ + keep, 1, want, stream_);
    bytes_.held = keep + n;
    if (n < want) {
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
  size_t block_;
  uint64_t fileSize_ = 0;
  Unsquish_Bytes bytes_; // the window's bytes
};

// The squish stream cut into pieces for a parallel run, read on the calling
// thread piece after piece, each the piece's bytes and the lookahead after
// them: the stream is still read once, in order, never sought.
class StreamPieces {
public:
  StreamPieces(FILE* stream, uint64_t base, uint64_t pieceBytes, uint8_t* carry)
      : stream_(stream), base_(base), pieceBytes_(pieceBytes), carry_(carry), block_(StreamBlock(stream)) {}

  // Input storage a piece needs: its bytes, the lookahead after them, up to
  // a block more, so a read ends on a block boundary, and the zeros after
  // the file's end.
  static size_t InputBytes(uint64_t pieceBytes) {
    return static_cast<size_t>(pieceBytes) + kUnsquishLookahead + (size_t{1} << 20) + kDecodeInputSlack;
  }

  // REQUIRES: k is one more than the last call's (0 first); piece.input has
  // InputBytes(pieceBytes).
  bool Fill(uint64_t k, Unsquish_Piece& piece) {
    uint8_t* const in = piece.input;
    const uint64_t first = k * pieceBytes_;
    // The bytes read past the last piece's end: the start of this one.
    std::memcpy(in, carry_, carried_);
    size_t have = carried_;
    const uint64_t need = first + pieceBytes_ + kUnsquishLookahead;
    if (!end_ && !failed_ && first + have < need) {
      // Past what the piece needs, up to the next block boundary.
      const size_t want = static_cast<size_t>(need - (first + have)) + (block_ - (base_ + need) % block_) % block_;
      const size_t n = std::fread(in + have, 1, want, stream_);
      have += n;
      if (n < want) {
        if (std::ferror(stream_)) {
          failed_ = true;
          osError_ = errno;
        } else {
          end_ = true;
        }
      }
    }
    std::memset(in + have, 0, kDecodeInputSlack);
    piece.bytes = {.data = in, .first = first, .held = have, .padded = kDecodeInputSlack, .end = end_,
                   .failed = failed_, .osError = osError_};
    carried_ = have > pieceBytes_ ? have - static_cast<size_t>(pieceBytes_) : 0;
    std::memcpy(carry_, in + (have - carried_), carried_);
    // After a failed read the pieces go on, empty, until the caller meets
    // the chunk that could not be read.
    return have > 0 || failed_;
  }

private:
  FILE* stream_;
  uint64_t base_;
  uint64_t pieceBytes_;
  uint8_t* carry_; // kUnsquishLookahead + a block
  size_t block_;
  size_t carried_ = 0;
  bool end_ = false;
  bool failed_ = false;
  int osError_ = 0;
};

// The destination as a batch of decoded chunks, written once it holds a
// write of the size that suits the destination (io_sizes.h); none in timing
// mode, where every chunk is decoded to the same place.
class DestSink {
public:
  DestSink(int fd, uint8_t* batch)
      : fd_(fd), batch_(batch), writeBytes_(fd >= 0 ? Io_WriteBytes(Io_PlaceOf(fd)) : kWriteBytes) {}
  uint8_t* Room() { return batch_ + filled_; }
  bool Commit(uint32_t n) {
    if (fd_ < 0) return true;
    filled_ += n;
    return filled_ < writeBytes_ || Flush();
  }
  // Bytes decoded elsewhere, after those committed: large runs are written
  // from where they lie.
  bool Append(const uint8_t* bytes, size_t n) {
    if (fd_ < 0) return true;
    if (n < writeBytes_) {
      if (filled_ + n > writeBytes_ && !Flush()) return false;
      std::memcpy(batch_ + filled_, bytes, n);
      filled_ += n;
      return filled_ < writeBytes_ || Flush();
    }
    return Flush() && Io_WriteSliced(fd_, bytes, n, writeBytes_) == 1;
  }
  bool Flush() {
    if (filled_ == 0) return true;
    const bool ok = Io_WriteSliced(fd_, batch_, filled_, writeBytes_) == 1;
    filled_ = 0;
    return ok;
  }

private:
  int fd_;
  uint8_t* batch_;
  size_t writeBytes_;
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
  const unsigned threads =
      options.decoder == DecoderKind::kFast && options.repeats == 1 ? Platform_Threads(options.threads) : 1;
  const uint64_t pieceBytes = options.segmentBytes != 0 ? options.segmentBytes : kStreamPieceBytes;
  // A file of a few pieces gains nothing from threads.
  const long long size = Platform_RegularFileSize(fileno(run.squish));
  const bool parallel = threads > 1 && (options.segmentBytes != 0 || size < 0 ||
                                        static_cast<uint64_t>(size) >= base + 4 * pieceBytes);
  Error e;
  Unsquish_PieceSet set;
  // Without memory for the pieces the run takes one thread.
  if (parallel && !set.Make(Unsquish_Window(threads), Unsquish_OutputBytes(pieceBytes, kPieceOutputCap),
                            StreamPieces::InputBytes(pieceBytes))) {
    // The serial run's read window is not used here: it carries each
    // piece's lookahead to the next.
    StreamPieces reader(run.squish, base, pieceBytes, run.input);
    const Callbacks* const callbacks = options.callbacks;
    const uint64_t fileSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint64_t reported = 0;
    auto fill = [&reader](uint64_t k, Unsquish_Piece& piece) { return reader.Fill(k, piece); };
    auto progress = [&](uint64_t done) {
      if (!callbacks || !callbacks->progress || done - reported < (uint64_t{1} << 20)) return;
      reported = done;
      const uint64_t reached = base + done;
      callbacks->progress(callbacks->user, fileSize != 0 && reached > fileSize ? fileSize : reached, fileSize);
    };
    e = Unsquish_Parallel(table, threads, pieceBytes, set.pieces, run.area, base, fill, sink, progress, run.total);
  } else {
    e = Unsquish_Serial(table, options.decoder, options.repeats, run.area, base, feed, sink, run.total);
  }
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
