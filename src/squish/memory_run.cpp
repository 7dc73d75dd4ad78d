// SPDX-License-Identifier: MIT
// The decode run over chunks held in memory, for the whole-buffer decode:
// the one-thread run, or the parallel run of the fast decoder.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "common/platform.h"
#include "chunk_loop.h"
#include "parallel_run.h"

namespace trelk {

namespace {

// The piece sizes a whole-buffer decode picks: many pieces per thread, so no
// thread waits long at the end.
constexpr uint64_t kMinPieceBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxPieceBytes = uint64_t{256} << 10;
constexpr uint64_t kPiecesPerThread = 16;

} // namespace

struct Unsquish_Workspace::Parts {
  Workers_Pool pool;
  Unsquish_PieceSet set;
  size_t outputBytes = 0;
};

Unsquish_Workspace::Unsquish_Workspace() = default;
Unsquish_Workspace::~Unsquish_Workspace() { delete parts; }

namespace {

// The parts of `workspace` with at least `count` pieces of `outputBytes`:
// those kept when they will do. Fails with kWorkBuffer.
Error PartsFor(Unsquish_Workspace& workspace, unsigned count, size_t outputBytes, Unsquish_Workspace::Parts*& parts) {
  if (!workspace.parts) workspace.parts = new (std::nothrow) Unsquish_Workspace::Parts;
  if (!workspace.parts) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Workspace::Parts& p = *workspace.parts;
  if (p.set.size() < count || p.outputBytes < outputBytes) {
    Unsquish_PieceSet fresh;
    if (Error e = fresh.Make(count, outputBytes, 0)) return e;
    p.set.Swap(fresh); // the old pieces go with `fresh`
    p.outputBytes = outputBytes;
  }
  parts = &p;
  return {};
}

// The caller's memory as the run's sink. Chunks the calling thread decodes
// go straight into it where a whole output area fits, else through the work
// area; confirmed runs of a piece's records become the piece's copies, made
// by a worker in the finish step (or here, past a piece's kCopies).
struct RoomSink {
  std::span<uint8_t> room;
  size_t& written;
  uint8_t* work;
  std::span<Unsquish_Piece> pieces; // empty on one thread

  bool Direct() const { return room.size() - written >= kDecodeOutputArea; }
  uint8_t* Room() { return Direct() ? room.data() + written : work; }
  // Whether a chunk of n bytes fits after `pending` bytes not yet appended,
  // which will be: the value counts them.
  Error Fits(size_t pending, size_t n) const {
    return pending + n <= room.size() - written ? Error{} : Error{ErrorKind::kOutputTooSmall, written + pending};
  }
  Error Commit(uint32_t n) {
    if (!Direct()) {
      if (Error e = Fits(0, n)) return e;
      std::memcpy(room.data() + written, work, n);
    }
    written += n;
    return {};
  }
  // REQUIRES: Fits(0, n).
  Error Append(const uint8_t* from, size_t n) {
    uint8_t* const to = room.data() + written;
    written += n;
    Unsquish_Piece* owner = nullptr;
    for (Unsquish_Piece& p : pieces)
      if (from >= p.output && from < p.output + p.outputBytes) owner = &p;
    if (owner && owner->copyCount < Unsquish_Piece::kCopies) {
      owner->copies[owner->copyCount++] = {from, to, n};
    } else {
      std::memcpy(to, from, n);
    }
    return {};
  }
};

// The caller's sink: the pieces' buffers as they are confirmed, on the
// calling thread.
struct CallerSink {
  const Sink& sink;
  uint8_t* work;
  uint8_t* Room() { return work; }
  Error Commit(uint32_t n) { return Append(work, n); }
  Error Append(const uint8_t* from, size_t n) {
    if (n == 0 || sink.write(sink.user, from, n)) return {};
    return {ErrorKind::kDestWrite};
  }
};

// The vector as the run's sink, grown on the calling thread. Growth that
// finds no memory throws std::bad_alloc, which the public call turns into
// kDestWrite; the run stops its workers on the way out (common/pool.h).
struct VectorSink {
  uint8_t* room;
  std::vector<uint8_t>& out;
  uint8_t* Room() { return room; }
  Error Commit(uint32_t n) { return Append(room, n); }
  Error Append(const uint8_t* from, size_t n) {
    out.insert(out.end(), from, from + n);
    return {};
  }
};

void CopyIntoPlace(Unsquish_Piece& piece) {
  for (unsigned i = 0; i < piece.copyCount; ++i) std::memcpy(piece.copies[i].to, piece.copies[i].from, piece.copies[i].n);
  piece.copyCount = 0;
}

// The run over the chunks of `squish` from `start` into `sink`: the
// parallel run for the fast decoder on several threads, else the one-thread
// run. `bindPieces(pieces)` tells the sink the pieces of a parallel run;
// `finish(piece)` is run on a worker after each piece is taken.
template <typename SinkT, typename Bind, typename Finish>
Error Run(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
          const DecodeOptions& options, uint32_t pieceBytesAsked, Unsquish_Workspace* workspace, SinkT& sink,
          Bind&& bindPieces, Finish&& finish) {
  const DecoderKind decoder = options.decoder;
  if (decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  // The decoder's output area, then the run's one input area (zeroed).
  static_assert(kUnsquishWorkBytes >= size_t{kDecodeOutputArea} + kDecodeInputArea);
  uint8_t* const area = work + kDecodeOutputArea;
  std::memset(area, 0, kDecodeInputArea);

  const uint64_t packed = squish.size() - start;
  const Unsquish_Bytes bytes{.data = squish.data() + start, .held = packed, .end = true};
  uint64_t total = 0;

  const unsigned threads = decoder == DecoderKind::kFast ? Platform_Threads(options.threads) : 1;
  const uint64_t pieceBytes =
      pieceBytesAsked != 0 ? pieceBytesAsked
                           : std::clamp(packed / (kPiecesPerThread * threads), kMinPieceBytes, kMaxPieceBytes);
  // A buffer of a few pieces gains nothing from threads.
  bool parallel = threads > 1 && (pieceBytesAsked != 0 || packed >= 4 * pieceBytes);
  Unsquish_Workspace own;
  Unsquish_Workspace& kept = workspace ? *workspace : own;
  Unsquish_Workspace::Parts* parts = nullptr;
  // Without memory for the pieces the decode takes one thread.
  if (parallel && PartsFor(kept, Unsquish_Window(threads), Unsquish_OutputBytes(pieceBytes), parts))
    parallel = false;
  if (parallel) {
    auto fill = [&bytes](uint64_t, Unsquish_Piece& piece) { piece.bytes = bytes; };
    auto progress = [](uint64_t) {};
    bindPieces(parts->set.Pieces());
    std::optional<Workers_Lease> lease;
    Workers_Pool& pool = kept.sharedThreads ? lease.emplace().pool() : parts->pool;
    uint64_t next = 0;
    return Unsquish_Parallel(table, pool, threads, pieceBytes, parts->set.Pieces(), area, start, fill, sink,
                             progress, finish, total, next);
  }
  struct {
    const Unsquish_Bytes& bytes;
    Error View(uint64_t at, Unsquish_View& v) const { return bytes.View(at, v); }
  } feed{bytes};
  return Unsquish_Serial(table, decoder, 1, area, start, feed, sink, total);
}

} // namespace

Error Unsquish_Buffer(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                      std::vector<uint8_t>& out, const DecodeOptions& options, uint32_t pieceBytesAsked,
                      Unsquish_Workspace* workspace) {
  out.clear();
  VectorSink sink{work, out};
  return Run(table, squish, start, work, options, pieceBytesAsked, workspace, sink,
             [](std::span<Unsquish_Piece>) {}, [](Unsquish_Piece&) {});
}

Error Unsquish_BufferOut(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                         Unsquish_Out& out, const DecodeOptions& options, Unsquish_Workspace* workspace,
                         uint32_t pieceBytesAsked) {
  if (out.sink) {
    CallerSink sink{*out.sink, work};
    return Run(table, squish, start, work, options, pieceBytesAsked, workspace, sink,
               [](std::span<Unsquish_Piece>) {}, [](Unsquish_Piece&) {});
  }
  RoomSink sink{out.room, out.written, work, {}};
  return Run(table, squish, start, work, options, pieceBytesAsked, workspace, sink,
             [&sink](std::span<Unsquish_Piece> pieces) { sink.pieces = pieces; }, CopyIntoPlace);
}

} // namespace trelk
