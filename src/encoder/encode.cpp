// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <fcntl.h>

#include "common/io_sizes.h"
#include "common/platform.h"
#include "common/pool.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

namespace {

// Room for the chunks of one piece, made by a worker and written by the
// calling thread. The worker packs each block straight into it, so it always
// has room for one more block's chunks: room for a piece of ordinary data
// from the start, grown for a piece whose chunks take more (long codes).
struct ChunkRoom {
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> bytes;
  size_t room = 0;

  // Fails with kEncodeBuffers.
  Error Make(size_t bytesWanted) {
    bytes.reset(static_cast<uint8_t*>(Platform_Allocate(bytesWanted)));
    if (!bytes) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
    room = bytesWanted;
    return {};
  }
  // Room for a block after `used` bytes. Fails with kEncodeBuffers.
  Error MakeRoomForABlock(size_t used) {
    if (room - used >= kBlockChunksRoom) return {};
    const size_t bigger = std::max(2 * room, used + kBlockChunksRoom);
    std::unique_ptr<uint8_t, Platform_ReleaseBlock> grown(static_cast<uint8_t*>(Platform_Allocate(bigger)));
    if (!grown) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
    std::memcpy(grown.get(), bytes.get(), used);
    bytes = std::move(grown);
    room = bigger;
    return {};
  }
};

constexpr size_t kPieceChunksRoom = kPieceBytes + kPieceBytes / 8 + kBlockChunksRoom;

// The rooms of a run not in a piece's hands: those its workers brought and
// the calling thread's spare ones. A worker takes one for each piece it
// makes and the calling thread gives it back once the piece is written; the
// run never has more pieces in hand than rooms (common/pool.h, `spare`).
class ChunkRooms {
public:
  // Up to `most` rooms. Fails with kEncodeBuffers.
  Error Make(unsigned most) { return free_.Make(most, ErrorKind::kEncodeBuffers); }
  // A new room for the run. Fails with kEncodeBuffers.
  Error Add() {
    ChunkRoom room;
    if (Error e = room.Make(kPieceChunksRoom)) return e;
    Give(std::move(room));
    return {};
  }
  ChunkRoom Take() {
    std::lock_guard<std::mutex> held(lock_);
    return std::move(free_[--count_]);
  }
  void Give(ChunkRoom room) {
    std::lock_guard<std::mutex> held(lock_);
    free_[count_++] = std::move(room);
  }

private:
  std::mutex lock_;
  Platform_Array<ChunkRoom> free_;
  size_t count_ = 0;
};

// One piece in hand, in its slot (task % window).
struct PieceChunks {
  ChunkRoom room;
  size_t used = 0;
  uint64_t squished = 0;
  uint32_t sourceBytes = 0;
  Error failure;
};

// Packs the piece `offset`, `n` bytes, into out.room. Fails with the
// source's failure, kSourceChanged, kEncodeBuffers or kChunkTooBig.
Error PackPiece(const CodeList& list, const PieceSource& source, uint64_t offset, uint32_t n, uint8_t* buffer,
                PieceChunks& out) {
  // The chunks are packed where they are kept: emit only counts them.
  auto emit = [&out](const uint8_t*, uint32_t size) {
    out.used += size;
    return Error{};
  };
  uint32_t at = 0;
  do {
    const uint32_t part = std::min(kReadBytes, n - at);
    const uint8_t* bytes = nullptr;
    uint32_t got = 0;
    if (Error e = source(offset + at, part, buffer, bytes, got)) return e;
    if (got < part) return {ErrorKind::kSourceChanged, offset + at + got};
    uint32_t done = 0;
    do {
      if (Error e = out.room.MakeRoomForABlock(out.used)) return e;
      const auto blockBytes = static_cast<uint16_t>(std::min<uint32_t>(kBlockBytes, part - done));
      if (Error e = Encode_BlockChunks(list, blockBytes, bytes + done, out.room.bytes.get() + out.used, out.squished,
                                       emit))
        return e;
      done += blockBytes;
    } while (done < part);
    at += part;
  } while (at < n);
  return {};
}

} // namespace

Error Encode_PackPieces(Workers_Pool& pool, const CodeList& list, uint64_t total, unsigned threads, bool buffered,
                        const PieceSource& source, const std::function<Error(const uint8_t*, size_t)>& write,
                        EncodeStats& stats, const Callbacks* callbacks) {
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
  constexpr unsigned kSpare = 2;
  const unsigned window = threads == 1 ? 1 : std::min(threads + kSpare, kMaxWindow);
  ChunkRooms rooms;
  if (Error e = rooms.Make(window)) return e;
  Platform_Array<PieceChunks> slots;
  if (Error e = slots.Make(window, ErrorKind::kEncodeBuffers)) return e;
  // Each worker's read buffer and room, taken once: worker 0's first, which
  // the one-thread run needs, then the calling thread's spare rooms, then
  // the other workers' (common/pool.h).
  Encode_WorkerBlocks inputs(buffered ? kReadBytes : 0);
  if (Error e = inputs.Make(threads)) return e;
  Platform_Array<uint8_t> brought;
  if (Error e = brought.Make(threads, ErrorKind::kEncodeBuffers)) return e;
  auto start = [&](unsigned worker) -> Error {
    if (Error e = inputs.Take(worker)) return e;
    if (brought[worker]) return {};
    if (Error e = rooms.Add()) return e;
    brought[worker] = 1;
    return {};
  };
  if (Error e = start(0)) return e;
  unsigned spare = 0;
  for (; threads > 1 && spare < kSpare; ++spare)
    if (rooms.Add()) break; // short of memory: fewer pieces in hand
  auto make = [&](uint64_t task, unsigned worker) {
    if (task >= pieces) return false;
    PieceChunks& out = slots[static_cast<size_t>(task % window)];
    out.room = rooms.Take();
    out.used = 0;
    out.squished = 0;
    const uint64_t offset = task * kPieceBytes;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, total - offset));
    out.sourceBytes = n;
    out.failure = PackPiece(list, source, offset, n, inputs[worker], out);
    return true;
  };
  uint64_t reported = 0;
  auto use = [&](uint64_t task) -> Error {
    PieceChunks& out = slots[static_cast<size_t>(task % window)];
    Error e = out.failure;
    if (!e) e = write(out.room.bytes.get(), out.used);
    rooms.Give(std::move(out.room));
    if (e) return e;
    stats.sourceBytes += out.sourceBytes;
    stats.squishedBytes += out.squished;
    if (callbacks && callbacks->progress &&
        (stats.sourceBytes - reported >= kProgressBytes || task + 1 == pieces)) {
      callbacks->progress(callbacks->user, stats.sourceBytes, total);
      reported = stats.sourceBytes;
    }
    return {};
  };
  auto finish = [](uint64_t) {};
  return Workers_RunOrdered(pool, threads, window, spare, make, use, finish, start);
}

Error Encode_PackFile(Workers_Pool& pool, const CodeList& list, int sourceFd, int squishFd, uint64_t expectedBytes,
                      EncodeStats& stats, unsigned threads, const Callbacks* callbacks, bool spool) {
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
  if (Error e = Encode_PackPieces(pool, list, expectedBytes, used, true, source, write, stats, callbacks)) return e;
  size_t more = 0;
  if (Error e = Platform_ReadAt(sourceFd, &probe, 1, expectedBytes, more, ErrorKind::kSourceReread)) return e;
  if (more > 0) return {ErrorKind::kSourceChanged, expectedBytes + 1};
  if (size >= 0 && Platform_RegularFileSize(sourceFd) != size) return {ErrorKind::kSourceChanged, stats.sourceBytes};
  return {};
}

Error Encode_PackFile(const CodeList& list, int sourceFd, int squishFd, uint64_t expectedBytes, EncodeStats& stats,
                      unsigned threads, const Callbacks* callbacks, bool spool) {
  Workers_Lease lease;
  return Encode_PackFile(lease.pool(), list, sourceFd, squishFd, expectedBytes, stats, threads, callbacks, spool);
}

} // namespace trelk
