// SPDX-License-Identifier: MIT
// The run fed in pieces on several threads (DecodeStream with threads): the
// parallel run of parallel_run.h, driven by the caller's feeds.
//
// The data are cut into pieces of kPushPieceBytes from their first byte, as
// the parallel run over a file cuts them. Each feed's bytes are copied into
// the pieces' own input storage (each piece holds its bytes and the
// lookahead after them: the next piece starts with a copy of that tail), and
// a piece whose bytes are all there is handed to the workers, which decode it
// while the caller goes on feeding; so the caller never waits for a decode
// unless all pieces are in flight. Each call takes the decoded pieces in
// order (Unsquish_Take: only records that start where the last true chunk
// ended count) and hands their bytes out, which the caller's room may hold
// only part of: the bytes taken but not yet handed out (runs) stay in the
// pieces' storage, and a piece is given back to the filling only when all of
// it is out. At the end (the call with `last`) the piece being filled is
// given as it is, with the data's end in it, and taken to the end.
//
// Memory: the window of pieces (threads + 2, each 256 KiB + a lookahead in
// and up to 2.4 MiB out), kept from stream to stream.
#include <algorithm>
#include <cstring>
#include <optional>

#include "common/pool.h"
#include "common/platform.h"
#include "stream_parallel.h"
#include "chunk_loop.h"
#include "parallel_run.h"

namespace trelk {

namespace {

constexpr uint64_t kPushPieceBytes = uint64_t{256} << 10;
// A piece's bytes and the lookahead after them: what it holds once filled.
constexpr size_t kPushPieceFill = size_t{kPushPieceBytes} + kChunkLookahead;
constexpr size_t kPushPieceInput = kPushPieceFill + kDecodeInputSlack;

} // namespace

struct StreamParallel {
  Workers_Pool pool;
  Unsquish_PieceSet set;
  uint8_t* extra = nullptr; // a chunk the caller decodes itself, until it is handed out
  const DecodeTable* table = nullptr;
  unsigned threads = 0;
  unsigned window = 0;
  // The ordered run of the pieces on the pool: piece k is made once it is
  // filled (allowed), and used once all of it is handed out.
  std::optional<Workers_Ordered> run;

  // The caller's.
  bool running = false;     // the workers are in the run
  uint64_t fill = 0;        // the piece being filled
  size_t fillHeld = 0;      // its bytes so far
  bool fillStarted = false; // it holds the tail of the one before
  bool final = false;       // the data's end was given: piece `fill` is the last
  uint64_t filledUpTo = 0;  // pieces before it are filled
  uint64_t taken = 0;       // the piece being taken
  bool release = false;     // piece `taken` is all taken: free once its runs are out
  uint64_t chunk = 0;       // the true next chunk start, in the data
  bool done = false;        // the data's end was reached
  bool extraUsed = false;
  uint64_t total = 0;
  struct Run {
    const uint8_t* at;
    size_t n;
  };
  Run runs[4];
  unsigned runCount = 0, runAt = 0;
  Error failed; // a failure Take found, given out after the runs before it

  ~StreamParallel() {
    Stop();
    Platform_Release(extra);
  }

  void Stop() {
    if (!running) return;
    run->Stop();
    running = false;
  }

  // The slot of piece k (k % window, which fits any size_t).
  Unsquish_Piece& Slot(uint64_t k) { return set.Pieces()[static_cast<size_t>(k % window)]; }

  // Starts piece `fill` with the lookahead of the one before, which is kept
  // until this one is filled (its slot is refilled only a window later).
  Unsquish_Piece& FillPiece() {
    Unsquish_Piece& piece = Slot(fill);
    if (!fillStarted) {
      const Unsquish_Piece& before = Slot(fill - 1);
      std::memcpy(piece.input, before.input + kPushPieceBytes, kChunkLookahead);
      fillHeld = kChunkLookahead;
      fillStarted = true;
    }
    return piece;
  }

  // Gives the filled piece to the workers.
  void Filled(Unsquish_Piece& piece, bool end) {
    piece.bytes = {.data = piece.input, .first = fill * kPushPieceBytes, .held = fillHeld, .end = end};
    filledUpTo = fill + 1;
    run->Allow(filledUpTo);
  }
};

namespace {

// The bytes a take hands over, kept as runs until they are out.
struct RunSink {
  StreamParallel& p;
  uint8_t* Room() { return p.extra; }
  Error Commit(uint32_t n) {
    p.extraUsed = true;
    return Append(p.extra, n);
  }
  Error Append(const uint8_t* from, size_t n) {
    if (n != 0) p.runs[p.runCount++] = {from, n};
    return {};
  }
  // A chunk the caller decoded holds the extra area until it is out: the
  // take stops after it. So a take gives at most two runs: the records
  // before, and that chunk.
  bool Full() const { return p.extraUsed; }
};

// A worker's part: the records of piece k, which is filled.
bool MakePiece(void* ctx, uint64_t k, unsigned) {
  StreamParallel& p = *static_cast<StreamParallel*>(ctx);
  Unsquish_DecodePiece(*p.table, k * kPushPieceBytes, (k + 1) * kPushPieceBytes, p.Slot(k));
  return true;
}

} // namespace

Error StreamRun_OpenParallel(StreamRun& run, unsigned threads) {
  run.parallelOn = false;
  if (!run.async) run.async = new (std::nothrow) StreamParallel;
  if (!run.async) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  StreamParallel& p = *run.async;
  p.Stop();
  const unsigned window = std::min(Unsquish_Window(threads), kMaxWindow);
  if (p.set.size() < window) {
    Unsquish_PieceSet fresh;
    if (Error e = fresh.Make(window, Unsquish_OutputBytes(kPushPieceBytes), kPushPieceInput)) return e;
    p.set.Swap(fresh);
  }
  if (!p.extra) p.extra = static_cast<uint8_t*>(Platform_Allocate(kDecodeOutputArea));
  if (!p.extra) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  p.table = run.table;
  p.threads = threads;
  p.window = static_cast<unsigned>(p.set.size());
  p.run.emplace(p.pool, Workers_Tasks{.ctx = &p, .make = MakePiece}, p.window);
  p.filledUpTo = 0;
  p.fill = 0;
  p.fillHeld = 0;
  p.fillStarted = true; // the first piece starts at the data's start
  p.final = false;
  p.taken = 0;
  p.release = false;
  p.chunk = 0;
  p.done = false;
  p.extraUsed = false;
  p.total = 0;
  p.runCount = p.runAt = 0;
  p.failed = {};
  run.parallelOn = true;
  return {};
}

void StreamRun_StopParallel(StreamParallel* p) {
  if (p) p->Stop();
}

void StreamRun_FreeParallel(StreamParallel* p) { delete p; }

Error StreamRun_FeedParallel(StreamRun& run, std::span<const uint8_t> in, size_t& read, bool last,
                                Unsquish_Out& out) {
  StreamParallel& p = *run.async;
  read = 0;
  if (run.failed || run.ended) return run.failed;
  if (!p.running) {
    // Fewer workers than asked make the same pieces, more slowly; with none
    // the caller could not go on.
    p.running = p.run->Begin(p.threads, p.filledUpTo) != 0;
    if (!p.running) return run.failed = {ErrorKind::kWorkBuffer};
  }
  for (;;) {
    // 1. Hand out what was taken.
    for (; p.runAt < p.runCount; ++p.runAt) {
      StreamParallel::Run& r = p.runs[p.runAt];
      size_t n = r.n;
      if (out.sink) {
        if (!out.sink->write(out.sink->user, r.at, n)) {
          p.runCount = p.runAt = 0;
          p.Stop();
          return run.failed = {ErrorKind::kDestWrite};
        }
      } else {
        n = std::min(n, out.room.size() - out.written);
        std::memcpy(out.room.data() + out.written, r.at, n);
        out.written += n;
      }
      r.at += n;
      r.n -= n;
      if (r.n != 0) return {}; // the room is full: the caller comes back with more
    }
    p.runCount = p.runAt = 0;
    p.extraUsed = false;
    if (p.release) {
      p.taken = p.run->Use();
      p.release = false;
    }
    if (p.failed) {
      p.Stop();
      read = in.size();
      return run.failed = p.failed;
    }
    if (p.done) {
      p.Stop();
      run.ended = true;
      read = in.size();
      return {};
    }
    // 2. Fill pieces from the feed while there are free ones.
    bool progressed = false;
    while (read < in.size() && p.fill < p.taken + p.window) {
      Unsquish_Piece& piece = p.FillPiece();
      const size_t n = std::min(kPushPieceFill - p.fillHeld, in.size() - read);
      std::memcpy(piece.input + p.fillHeld, in.data() + read, n);
      p.fillHeld += n;
      read += n;
      progressed = true;
      if (p.fillHeld < kPushPieceFill) break;
      p.Filled(piece, false);
      ++p.fill;
      p.fillStarted = false;
    }
    // The data's end: the piece being filled is the last, as it is.
    if (last && read == in.size() && !p.final && p.fill < p.taken + p.window) {
      p.Filled(p.FillPiece(), true);
      p.final = true;
      progressed = true;
    }
    // 3. Take the next piece once it is made, waiting for it when nothing
    // else can go on: the feed is blocked on a free piece, or it is the end.
    if (p.taken < p.filledUpTo) {
      const bool wait = !progressed && (read < in.size() || last);
      if (p.run->Next(wait) == Workers_Ordered::Turn::kMade) {
        Unsquish_Piece& piece = p.Slot(p.taken);
        const bool lastPiece = p.final && p.taken == p.fill;
        const uint64_t to = lastPiece ? UINT64_MAX : (p.taken + 1) * kPushPieceBytes;
        RunSink sink{p};
        const Error e = Unsquish_Take(*run.table, piece, to, run.area, run.base, sink, p.chunk, p.done, p.total);
        if (e) {
          p.failed = e;
        } else if (p.done || p.chunk >= to) {
          p.release = true;
        }
        continue;
      }
    }
    if (!progressed) return {};
  }
}

} // namespace trelk
