// SPDX-License-Identifier: MIT
#include "file_feed.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "common/platform.h"

namespace trelk {

namespace {

// The stream's block: a read that ends on a multiple of it leaves the
// stream's own buffer empty, so the next large read goes straight from the
// file into ours, one system call each.
size_t StreamBlock(FILE* stream) {
  struct stat st;
  return fstat(fileno(stream), &st) == 0 && st.st_blksize > 0 && static_cast<size_t>(st.st_blksize) <= kStreamMaxBlock
             ? static_cast<size_t>(st.st_blksize)
             : 4096;
}

// `want` bytes or a little less, so that a read from file offset `at` ends
// on a block boundary.
size_t EndOnBlock(uint64_t at, size_t want, size_t block) {
  const size_t over = static_cast<size_t>((at + want) % block);
  return want > over ? want - over : want;
}

} // namespace

FileFeed::FileFeed(FILE* stream, uint8_t* window, uint64_t base, const Callbacks* callbacks)
    : stream_(stream), window_(window), base_(base), callbacks_(callbacks), block_(StreamBlock(stream)) {
  bytes_.data = window;
  bytes_.padded = kDecodeInputSlack;
  const long long size = Platform_RegularFileSize(fileno(stream));
  fileSize_ = size > 0 ? static_cast<uint64_t>(size) : 0;
}

void FileFeed::Refill(uint64_t chunk) {
  const size_t keep = static_cast<size_t>(bytes_.first + bytes_.held - chunk);
  std::memmove(window_, window_ + (chunk - bytes_.first), keep);
  bytes_.first = chunk;
  const size_t want = EndOnBlock(base_ + bytes_.first + keep, kStreamReadBytes, block_);
  const size_t n = std::fread(window_ + keep, 1, want, stream_);
  bytes_.held = keep + n;
  if (n < want) {
    if (std::ferror(stream_)) {
      bytes_.failure = {ErrorKind::kSquishRead, 0, errno};
    } else {
      bytes_.end = true;
    }
  }
  std::memset(window_ + bytes_.held, 0, kDecodeInputSlack);
  if (callbacks_ && callbacks_->progress)
    callbacks_->progress(callbacks_->user, base_ + bytes_.first + bytes_.held, fileSize_);
}

FilePieces::FilePieces(FILE* stream, uint64_t base, uint64_t pieceBytes, uint8_t* carry)
    : stream_(stream), base_(base), pieceBytes_(pieceBytes), carry_(carry), block_(StreamBlock(stream)) {}

void FilePieces::Fill(uint64_t k, Unsquish_Piece& piece) {
  uint8_t* const in = piece.input;
  const uint64_t first = k * pieceBytes_;
  // The bytes read past the last piece's end: the start of this one.
  std::memcpy(in, carry_, carried_);
  size_t have = carried_;
  const uint64_t need = first + pieceBytes_ + kChunkLookahead;
  if (!end_ && !failure_ && first + have < need) {
    // Past what the piece needs, up to the next block boundary.
    const size_t want = static_cast<size_t>(need - (first + have)) + static_cast<size_t>((block_ - (base_ + need) % block_) % block_);
    const size_t n = std::fread(in + have, 1, want, stream_);
    have += n;
    if (n < want) {
      if (std::ferror(stream_)) {
        failure_ = {ErrorKind::kSquishRead, 0, errno};
      } else {
        end_ = true;
      }
    }
  }
  std::memset(in + have, 0, kDecodeInputSlack);
  piece.bytes = {.data = in, .first = first, .held = have, .padded = kDecodeInputSlack, .end = end_,
                 .failure = failure_};
  carried_ = have > pieceBytes_ ? have - static_cast<size_t>(pieceBytes_) : 0;
  std::memcpy(carry_, in + (have - carried_), carried_);
  // After a failed read the pieces go on, empty, carrying the failure until
  // the caller meets the chunk that could not be read.
}

} // namespace trelk
