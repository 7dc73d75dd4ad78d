// SPDX-License-Identifier: MIT
// The parallel run of the fast decoder: the one-thread run's output, status
// and offsets, with the chunks decoded on several threads.
//
// The format stores no chunk lengths, so the packed data is cut into pieces
// of a fixed size at guessed places. A worker decodes piece k from its first
// byte, which is likely inside a chunk: the decoder falls into step with the
// true codes within a few codes and stops at that chunk's end code, which is
// then likely a true chunk start; from there it decodes whole chunks until
// one starts at or past the piece's end (the records). The first record, at
// the guessed byte itself, is kept too: the guess may be a true chunk start.
//
// The calling thread takes the pieces in order and knows the true next chunk
// start (the end of the last chunk it took). It takes a record only when it
// starts exactly there: from a true chunk start the decode is the one the
// one-thread run does, and so is every record chained after it. Where no
// record starts there, the caller decodes the chunk itself. The first
// failing chunk in file order thus decides, as on one thread, and nothing
// after it is written.
//
// Memory: `window` pieces in flight, each with its own output (and, for a
// stream, input) storage, reused from piece to piece.
#pragma once

#include <algorithm>
#include <new>
#include <span>
#include <utility>

#include "common/platform.h"

#include "chunk_loop.h"
#include "common/pool.h"
#include "common/workers.h"

namespace trelk {

// A chunk a worker decoded: where it starts, what the decoder returned, and
// where its bytes lie in the piece's output.
struct Unsquish_Record {
  uint64_t start;
  uint32_t count;
  uint32_t out;
  uint16_t result;
};

// Records per piece at most: a damaged file of tiny chunks stops a piece
// early rather than take memory without bound; the caller decodes the rest.
inline constexpr size_t kUnsquishMaxRecords = 16384;

// A cache line of its own: a worker updates its piece while the caller reads
// the one before.
struct alignas(64) Unsquish_Piece {
  Unsquish_Bytes bytes;    // holds [its start, its end + kChunkLookahead), or up to the data's end
  uint8_t* input = nullptr; // storage for `bytes` when the data are read, else null
  uint8_t* output = nullptr;
  size_t outputBytes = 0;
  Unsquish_Record* records = nullptr; // kUnsquishMaxRecords
  size_t recordCount = 0;
  bool filled = false; // the slot holds the piece the run is at (Unsquish_Parallel)
  // The copies of its confirmed bytes into the caller's memory, made by a
  // worker once the piece is confirmed (the decode into memory); a piece
  // with more runs than this has its last copied by the caller.
  struct Copy {
    const uint8_t* from;
    uint8_t* to;
    size_t n;
  };
  static constexpr unsigned kCopies = 8;
  Copy copies[kCopies];
  unsigned copyCount = 0;
};

// The most output a piece keeps; past it the piece stops early and the
// caller decodes the rest (highly packed data).
inline constexpr size_t kPieceOutputCap = size_t{4} << 20;

// Output room per piece: a chunk yields at most 8 bytes per packed byte
// (decoders.h), and a piece decodes its bytes and at most one chunk past
// them, up to kPieceOutputCap.
inline size_t Unsquish_OutputBytes(uint64_t pieceBytes) {
  const uint64_t most = 8 * (pieceBytes + kChunkMaxBytes);
  return static_cast<size_t>(std::min<uint64_t>(most, kPieceOutputCap)) + kDecodeOutputArea;
}

// The pieces of one run and their storage, released with the set.
class Unsquish_PieceSet {
public:
  Unsquish_PieceSet() = default;
  Unsquish_PieceSet(const Unsquish_PieceSet&) = delete;
  Unsquish_PieceSet& operator=(const Unsquish_PieceSet&) = delete;
  ~Unsquish_PieceSet() {
    for (Unsquish_Piece& p : Pieces()) {
      Platform_Release(p.input);
      Platform_Release(p.output);
      Platform_Release(p.records);
    }
    delete[] pieces_;
  }
  // `count` pieces with `outputBytes` of output each and, when inputBytes is
  // not 0, that much input storage. Fails with kWorkBuffer (what was made
  // goes with the set).
  Error Make(unsigned count, size_t outputBytes, size_t inputBytes) {
    pieces_ = new (std::nothrow) Unsquish_Piece[count];
    if (!pieces_) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
    count_ = count;
    for (Unsquish_Piece& p : Pieces()) {
      p.records = static_cast<Unsquish_Record*>(Platform_Allocate(kUnsquishMaxRecords * sizeof(Unsquish_Record)));
      if (!p.records) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
      p.output = static_cast<uint8_t*>(Platform_Allocate(outputBytes));
      if (!p.output) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
      p.outputBytes = outputBytes;
      if (inputBytes != 0) {
        p.input = static_cast<uint8_t*>(Platform_Allocate(inputBytes));
        if (!p.input) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
      }
    }
    return {};
  }
  std::span<Unsquish_Piece> Pieces() const { return {pieces_, count_}; }
  size_t size() const { return count_; }
  void Swap(Unsquish_PieceSet& other) {
    std::swap(pieces_, other.pieces_);
    std::swap(count_, other.count_);
  }

private:
  Unsquish_Piece* pieces_ = nullptr;
  size_t count_ = 0;
};

// Pieces in flight for a thread count: one being made per worker and two
// more, so a worker seldom waits for the caller to free one. The stream
// run's piece holds up to 1 MiB in and 4 MiB out, so a run stays within
// 16 MiB + 8 MiB a thread even on data that packs 8 to 1.
inline unsigned Unsquish_Window(unsigned threads) { return threads + 2; }

// The pieces the file run keeps in flight, and the workers that make them.
// Into a file or a pipe the calling thread's writes are the bound, a few
// workers keep ahead of them, and a piece waits for its write about a window
// of pieces after it was made: a window larger than the cache has the write
// read each piece back from memory. (Into a pipe to `cat`, 15 threads and
// 17 pieces in flight, each 1 MiB in and about 1.4 MiB out, ran slower
// than 8 threads.) Into a device such as /dev/null the workers are the
// bound and every thread counts.
struct Unsquish_StreamWindow {
  unsigned threads;
  unsigned pieces;
};
Unsquish_StreamWindow Unsquish_StreamWindowFor(unsigned threads, int destFd);

// The worker's part: the records of the piece [from, to).
inline void Unsquish_DecodePiece(const DecodeTable& table, uint64_t from, uint64_t to, Unsquish_Piece& piece) {
  piece.recordCount = 0;
  uint32_t out = 0;
  uint32_t previousLength = 0; // the fast decoder places its streams by it; the bytes never depend on it
  for (uint64_t at = from; at < to && piece.recordCount < kUnsquishMaxRecords;) {
    Unsquish_View v;
    // Chunks near the data's end go through the one input area, which only
    // the caller keeps.
    if (piece.bytes.View(at, v) || !Unsquish_InPlace(v)) break;
    if (piece.outputBytes - out < kDecodeOutputArea) break;
    uint32_t count = 0;
    const uint16_t result =
        Unsquish_DecodeOne(table, DecoderKind::kFast, v.at, piece.output + out, &count,
                           Unsquish_LengthHint(previousLength, Unsquish_Got(v)));
    piece.records[piece.recordCount++] = {at, count, out, result};
    // A chunk that is damaged here is damaged on every run; nothing after
    // it is found.
    if (result == kDecodeUnknownAction || result - 1u > kChunkMaxBytes) break;
    out += count;
    previousLength = result - 1u;
    at += previousLength;
  }
}

// The caller's part for one piece: every true chunk that starts before `to`,
// from `next` (the true next chunk start) on, taken from the records where
// one starts exactly there, else decoded here. `done`: the data's end was
// reached. Same rules, offsets and writes as Unsquish_Serial.
template <typename Sink>
Error Unsquish_Take(const DecodeTable& table, const Unsquish_Piece& piece, uint64_t to, uint8_t* area,
                    uint64_t base, Sink& sink, uint64_t& next, bool& done, uint64_t& total) {
  const std::span<const Unsquish_Record> records(piece.records, piece.recordCount);
  size_t j = 0;
  // Records taken one after the other have their bytes one after the other:
  // they are handed to the sink in one go.
  const uint8_t* pending = nullptr;
  size_t pendingBytes = 0;
  auto hand = [&]() -> Error {
    const size_t n = pendingBytes;
    pendingBytes = 0;
    return n == 0 ? Error{} : sink.Append(pending, n);
  };
  Error e;
  while (!done && next < to) {
    // A sink that holds a chunk's bytes for a while (a stream's) may ask
    // for a pause; the next take goes on from `next`.
    if constexpr (requires { sink.Full(); })
      if (sink.Full()) break;
    Unsquish_View v;
    if ((e = piece.bytes.View(next, v))) break;
    if (v.avail == 0) {
      done = true;
      break;
    }
    const uint32_t got = Unsquish_Got(v);
    const uint8_t* const input = Unsquish_Input(area, v);
    while (j < records.size() && records[j].start < next) ++j;
    uint16_t result;
    uint32_t count;
    if (j < records.size() && records[j].start == next) {
      const Unsquish_Record& r = records[j];
      result = r.result;
      count = r.count;
      const uint8_t* const output = piece.output + r.out;
      if (pendingBytes == 0) pending = output;
      e = Unsquish_Judge(result, count, output, base + next, got, [&](const uint8_t*, uint32_t n) {
        // A sink with a bound (the caller's memory) says whether the chunk
        // still fits after those pending.
        if constexpr (requires { sink.Fits(pendingBytes, n); })
          if (Error f = sink.Fits(pendingBytes, n)) return f;
        pendingBytes += n;
        return Error{};
      });
    } else {
      if ((e = hand())) break;
      uint8_t* const output = sink.Room();
      count = 0;
      result = Unsquish_DecodeOne(table, DecoderKind::kFast, input, output, &count, Unsquish_LengthHint(0, got));
      e = Unsquish_Judge(result, count, output, base + next, got,
                         [&sink](const uint8_t*, uint32_t n) { return sink.Commit(n); });
    }
    total += count;
    if (e) break;
    next += result - 1u;
  }
  // The records handed over precede whatever failed.
  if (Error handed = hand()) e = handed;
  return e;
}

// REQUIRES: threads >= 2, pieceBytes >= 1; 1 <= pieces.size() <= kMaxWindow,
// each with its output storage (and input storage when `fill` reads).
// The parallel run over the data, on the pool's threads. `fill(k, piece)`
// sets piece.bytes for the piece [k * pieceBytes, (k + 1) * pieceBytes)
// (Unsquish_Reaches its start unless it starts past the data's end); it is
// called on the calling
// thread for k = 0, 1, 2, ... in order, a window of pieces ahead of the one
// taken, so a stream is read by one thread without waiting on the workers.
// `progress(done)` is called on the calling thread after each piece, and
// `finish(piece)` on a worker after the piece is taken (the failing one too),
// before its slot is used again. `next` receives the data offset of the
// chunk after the last one taken (the failing one's, on a failure). Nothing
// here takes memory (the pieces' storage is the caller's, made beforehand);
// a thread that does not start is simply not there (common/pool.h).
template <typename Fill, typename Sink, typename Progress, typename Finish>
Error Unsquish_Parallel(const DecodeTable& table, Workers_Pool& pool, unsigned threads, uint64_t pieceBytes,
                        std::span<Unsquish_Piece> pieces, uint8_t* area, uint64_t base, Fill&& fill, Sink& sink,
                        Progress&& progress, Finish&& finish, uint64_t& total, uint64_t& next) {
  const unsigned window = static_cast<unsigned>(pieces.size());
  // Whether slot k % window holds piece k: filled for the first window of
  // pieces here, then for piece k + window once piece k is taken, before
  // the workers may start on it.
  auto fillSlot = [&](uint64_t k, Unsquish_Piece& piece) {
    fill(k, piece);
    piece.filled = Unsquish_Reaches(piece.bytes, k * pieceBytes);
  };
  for (unsigned k = 0; k < window; ++k) fillSlot(k, pieces[k]);
  next = 0;
  bool done = false;
  auto make = [&](uint64_t k, unsigned) {
    Unsquish_Piece& piece = pieces[static_cast<size_t>(k % window)];
    if (!piece.filled) return false;
    Unsquish_DecodePiece(table, k * pieceBytes, (k + 1) * pieceBytes, piece);
    return true;
  };
  // The slot is filled for piece k + window after piece k's finish step:
  // the caller fills it when it comes to use that piece.
  auto use = [&](uint64_t k) -> Error {
    Unsquish_Piece& piece = pieces[static_cast<size_t>(k % window)];
    piece.copyCount = 0;
    const Error e = Unsquish_Take(table, piece, (k + 1) * pieceBytes, area, base, sink, next, done, total);
    progress((k + 1) * pieceBytes);
    if (!e) fillSlot(k + window, piece);
    return e;
  };
  auto finished = [&](uint64_t k) { finish(pieces[static_cast<size_t>(k % window)]); };
  return Workers_RunOrdered(pool, threads, window, make, use, finished);
}

} // namespace trelk
