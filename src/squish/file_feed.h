// SPDX-License-Identifier: MIT
// The squish stream as the decode run reads it: from where the header reader
// left it to its end, in large blocks, never sought, so a pipe serves as well
// as a file. Two shapes: a window for the one-thread run (FileFeed), and
// the pieces of a parallel run, read one after the other on the calling
// thread (FilePieces).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "trelk/trelk.h"
#include "chunk_loop.h"
#include "parallel_run.h"

namespace trelk {

// The one-thread run's read of the squish stream. A read ends on a stream
// block (at most kStreamMaxBlock), so it may be up to one block short.
inline constexpr size_t kStreamReadBytes = size_t{4} << 20;
inline constexpr size_t kStreamMaxBlock = size_t{1} << 20;
// The window keeps the bytes after the current chunk that a chunk may look
// at, then takes a block; zeros after the file's end fill the last input
// area.
inline constexpr size_t kStreamWindowBytes = kChunkLookahead + kStreamReadBytes + kDecodeInputSlack;
// A parallel run's piece: one read of the stream each.
inline constexpr uint64_t kStreamPieceBytes = uint64_t{1} << 20;
static_assert(kStreamWindowBytes >= kChunkLookahead + kStreamMaxBlock,
              "the read window serves as the pieces' carry");
static_assert(kStreamReadBytes - kStreamMaxBlock >= kChunkLookahead, "one read gives a chunk its lookahead");

// The squish stream as a window of its packed data, for Unsquish_Serial.
class FileFeed {
public:
  // REQUIRES: `window` has kStreamWindowBytes. `base`: the stream's offset in
  // the file; progress is reported to `callbacks` after each read.
  FileFeed(FILE* stream, uint8_t* window, uint64_t base, const Callbacks* callbacks);

  // The view at data offset `chunk`, which lies inside the bytes read.
  Error View(uint64_t chunk, Unsquish_View& v) {
    if (!bytes_.end && !bytes_.failure && chunk + kChunkLookahead > bytes_.first + bytes_.held) Refill(chunk);
    return bytes_.View(chunk, v);
  }

private:
  void Refill(uint64_t chunk);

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
class FilePieces {
public:
  // REQUIRES: `carry` has kStreamWindowBytes.
  FilePieces(FILE* stream, uint64_t base, uint64_t pieceBytes, uint8_t* carry);

  // Input storage a piece needs: its bytes, the lookahead after them, up to
  // a block more, so a read ends on a block boundary, and the zeros after
  // the file's end.
  static size_t InputBytes(uint64_t pieceBytes) {
    return static_cast<size_t>(pieceBytes) + kChunkLookahead + kStreamMaxBlock + kDecodeInputSlack;
  }

  // REQUIRES: k is one more than the last call's (0 first); piece.input has
  // InputBytes(pieceBytes).
  // Sets piece.bytes: the piece's bytes, none past the data's end, and from
  // a failed read on its failure, which the chunk it cuts meets.
  void Fill(uint64_t k, Unsquish_Piece& piece);

private:
  FILE* stream_;
  uint64_t base_;
  uint64_t pieceBytes_;
  uint8_t* carry_; // kChunkLookahead + a block
  size_t block_;
  size_t carried_ = 0;
  bool end_ = false;
  Error failure_;
};

} // namespace trelk
