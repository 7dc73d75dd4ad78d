// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <fcntl.h>

#include "common/io_sizes.h"
#include "common/platform.h"
#include "common/workers.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

namespace {

// The chunks of one piece, made by a worker and written by the calling
// thread. The worker packs each block straight into it, so it always has
// room for one more block's chunks: room for a piece of ordinary data from
// the start, grown for a piece whose chunks take more (long codes).
struct PieceChunks {
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> bytes;
  size_t room = 0;
  size_t used = 0;
  uint64_t squished = 0;
  uint32_t sourceBytes = 0;
  Error failure;

  // Fails with kEncodeBuffers.
  Error MakeRoomForABlock() {
    if (room - used >= kBlockChunksRoom) return {};
    const size_t bigger = std::max(2 * room, used + kBlockChunksRoom);
    std::unique_ptr<uint8_t, Platform_ReleaseBlock> grown(static_cast<uint8_t*>(Platform_Allocate(bigger)));
    if (!grown) return {ErrorKind::kEncodeBuffers};
    std::memcpy(grown.get(), bytes.get(), used);
    bytes = std::move(grown);
    room = bigger;
    return {};
  }
};

constexpr size_t kPieceChunksRoom = kPieceBytes + kPieceBytes / 8 + kBlockChunksRoom;

} // namespace

Error Encode_PackPieces(const CodeList& list, uint64_t total, unsigned threads, bool buffered,
                        const PieceSource& source, const std::function<Error(const uint8_t*, size_t)>& write,
                        EncodeStats& stats, const Callbacks* callbacks, Workers_Pool* pool) {
  stats = {};
  // An empty source still makes one piece: one empty block, the end code.
  const uint64_t pieces = total == 0 ? 1 : (total + kPieceBytes - 1) / kPieceBytes;
  if (threads < 1) threads = 1;
  // About a piece per thread in hand, and two more so that a few threads
  // keep working while the calling thread writes. The calling thread's
  // writes are the slowest step, so a deeper window only touches more
  // memory: with three pieces a thread `ok e` ran no faster and took twice
  // the memory. A thread's share stays near 2.5 MiB (the touched part of a
  // piece's room, about the size of its chunks, and one part read).
  const unsigned window = threads == 1 ? 1 : threads + 2;
  try {
    // The piece's bytes, for a source that is read.
    std::vector<ReadBuffer> inputs;
    if (Error e = Encode_ReadBuffers(threads, buffered, inputs)) return e;
    std::vector<PieceChunks> slots(window);
    for (PieceChunks& p : slots) {
      p.bytes.reset(static_cast<uint8_t*>(Platform_Allocate(kPieceChunksRoom)));
      if (!p.bytes) return {ErrorKind::kEncodeBuffers};
      p.room = kPieceChunksRoom;
    }

    auto make = [&](uint64_t task, unsigned worker) {
      if (task >= pieces) return false;
      PieceChunks& out = slots[static_cast<size_t>(task % window)];
      out.used = 0;
      out.squished = 0;
      const uint64_t offset = task * kPieceBytes;
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, total - offset));
      out.sourceBytes = n;
      // The chunks are packed where they are kept: emit only counts them.
      auto emit = [&out](const uint8_t*, uint32_t size) {
        out.used += size;
        return true;
      };
      uint32_t at = 0;
      do {
        const uint32_t part = std::min(kReadBytes, n - at);
        const uint8_t* bytes = nullptr;
        uint32_t got = 0;
        out.failure = source(offset + at, part, inputs[worker].get(), bytes, got);
        if (!out.failure && got < part) out.failure = {ErrorKind::kSourceChanged, offset + at + got};
        if (out.failure) return true;
        uint32_t done = 0;
        do {
          if ((out.failure = out.MakeRoomForABlock())) return true;
          const auto blockBytes = static_cast<uint16_t>(std::min<uint32_t>(kBlockBytes, part - done));
          out.failure = Encode_BlockChunks(list, blockBytes, bytes + done, out.bytes.get() + out.used, out.squished, emit);
          if (out.failure) return true;
          done += blockBytes;
        } while (done < part);
        at += part;
      } while (at < n);
      return true;
    };

    uint64_t reported = 0;
    auto use = [&](uint64_t task) -> Error {
      PieceChunks& out = slots[static_cast<size_t>(task % window)];
      if (out.failure) return out.failure;
      if (Error e = write(out.bytes.get(), out.used)) return e;
      stats.sourceBytes += out.sourceBytes;
      stats.squishedBytes += out.squished;
      if (callbacks && callbacks->progress &&
          (stats.sourceBytes - reported >= kProgressBytes || task + 1 == pieces)) {
        callbacks->progress(callbacks->user, stats.sourceBytes, total);
        reported = stats.sourceBytes;
      }
      return {};
    };
    return Encode_RunOrdered(pool, threads, window, make, use);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
}

Error Encode_PackFile(const CodeList& list, int sourceFd, int squishFd, uint64_t expectedBytes, EncodeStats& stats,
                      unsigned threads, const Callbacks* callbacks, bool spool) {
  stats = {};
  // The size is taken once, before the pass, and looked at again at the end;
  // a read that ends early shows a file that shrank in between, a byte past
  // the counted ones one that grew.
  const long long size = Platform_RegularFileSize(sourceFd);
  if (size >= 0 && static_cast<uint64_t>(size) != expectedBytes)
    return {ErrorKind::kSourceChanged, static_cast<uint64_t>(size)};
  uint8_t probe;
  // Something that is no regular file may not read at all (a folder, a
  // pipe): found before a chunk is written.
  size_t probed = 0;
  if (size < 0)
    if (Error e = Platform_ReadAt(sourceFd, &probe, 1, 0, probed, ErrorKind::kSourceReread)) return e;
  const PieceSource fileRead = Encode_FileSource(sourceFd, ErrorKind::kSourceReread);
  // A tmpfs spool of 700 MB took 0.1 s to free at its close.
  auto readAndRelease = [&fileRead, sourceFd](uint64_t offset, uint32_t n, uint8_t* buffer, const uint8_t*& bytes,
                                              uint32_t& got) {
    const Error e = fileRead(offset, n, buffer, bytes, got);
#if TRELK_HAVE_PUNCH_HOLE
    if (!e && got > 0) // a file system that cannot punch holes frees the pages at the close
      (void)fallocate(sourceFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                      static_cast<off_t>(got));
#else
    (void)sourceFd; // the pages go at the spool's close
#endif
    return e;
  };
  const PieceSource source = spool ? PieceSource(readAndRelease) : fileRead;
  // A piece's chunks at once, in the writes that suit the squish file
  // (io_sizes.h): a write per chunk spent more time in the kernel than
  // packing a typical chunk takes.
  const size_t slice = Io_WriteBytes(Io_PlaceOf(squishFd));
  auto write = [squishFd, slice](const uint8_t* bytes, size_t n) {
    return Io_WriteSliced(squishFd, bytes, n, slice, ErrorKind::kSquishWrite);
  };
  // A descriptor without a size (not a regular file) is read on one thread.
  const unsigned used = size < 0 ? 1 : Encode_Threads(threads, expectedBytes);
  if (Error e = Encode_PackPieces(list, expectedBytes, used, true, source, write, stats, callbacks)) return e;
  size_t more = 0;
  if (Error e = Platform_ReadAt(sourceFd, &probe, 1, expectedBytes, more, ErrorKind::kSourceReread)) return e;
  if (more > 0) return {ErrorKind::kSourceChanged, expectedBytes + 1};
  if (size >= 0 && Platform_RegularFileSize(sourceFd) != size) return {ErrorKind::kSourceChanged, stats.sourceBytes};
  return {};
}

} // namespace trelk
