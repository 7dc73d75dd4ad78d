// SPDX-License-Identifier: MIT
// The decode run over data that arrive in pieces of any size (DecodeStream).
//
// A chunk is decoded once its bytes and the kChunkLookahead bytes after it
// are there (or the data's end is), exactly as the one-thread run over the
// whole buffer sees it: while the end is not known the view is the one a
// buffer with that much after the chunk gives, and at the end the view of
// the buffer's end, so the run's one input area holds what it holds there.
// Chunks that lie in a feed with their lookahead are decoded where they lie;
// only the tail of a feed (less than one lookahead) is copied, into the
// carry, and joined to the next feed's first bytes there. So a large feed is
// read in place and a feed of one byte costs one byte's copy.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/platform.h"
#include "stream_parallel.h"
#include "chunk_loop.h"

namespace trelk {

namespace {

// Two lookaheads: what is left of the last feed (less than one, or, after a
// stop for room, up to two) and enough of the next to decode past it.
constexpr size_t kCarryBytes = 2 * size_t{kChunkLookahead};

// Hands out what a chunk left pending; true when nothing is left.
bool Drain(StreamRun& run, Unsquish_Out& out) {
  if (run.pending == 0) return true;
  const size_t n = std::min<size_t>(run.pending, out.room.size() - out.written);
  std::memcpy(out.room.data() + out.written, run.output + run.pendingAt, n);
  out.written += n;
  run.pendingAt += static_cast<uint32_t>(n);
  run.pending -= static_cast<uint32_t>(n);
  return run.pending == 0;
}

// Decodes the chunk at run.chunk seen through `v`, hands its bytes out and
// moves run.chunk past it.
Error DecodeChunk(StreamRun& run, const Unsquish_View& v, Unsquish_Out& out) {
  const uint32_t got = Unsquish_Got(v);
  const uint8_t* const input = Unsquish_Input(run.area, v);
  // Straight into the caller's room when a whole output area fits there.
  const bool direct = !out.sink && out.room.size() - out.written >= kDecodeOutputArea;
  uint8_t* const output = direct ? out.room.data() + out.written : run.output;
  uint32_t count = 0;
  const uint16_t result = Unsquish_DecodeOne(*run.table, run.decoder, input, output, &count,
                                             Unsquish_LengthHint(run.previousLength, got));
  const Error e = Unsquish_Judge(result, count, output, run.base + run.chunk, got,
                                 [&](const uint8_t* bytes, uint32_t n) {
                                   if (out.sink)
                                     return out.sink->write(out.sink->user, bytes, n) ? Error{}
                                                                                       : Error{ErrorKind::kDestWrite};
                                   if (direct) {
                                     out.written += n;
                                   } else {
                                     run.pendingAt = 0;
                                     run.pending = n;
                                     Drain(run, out);
                                   }
                                   return Error{};
                                 });
  if (e) return e;
  run.previousLength = result - 1u;
  run.chunk += run.previousLength;
  return {};
}

// True when the caller's room can take no more now: a chunk is waiting.
// (A full room alone does not stop the run: the next chunk may hold no
// bytes, or the data may end.)
bool Full(const StreamRun& run) { return run.pending != 0; }

} // namespace

StreamRun::~StreamRun() {
  StreamRun_FreeParallel(async);
  Platform_Release(carry);
  Platform_Release(area);
  Platform_Release(output);
}

Error StreamRun_Open(StreamRun& run) {
  if (!run.carry) run.carry = static_cast<uint8_t*>(Platform_Allocate(kCarryBytes));
  if (!run.carry) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  if (!run.area) run.area = static_cast<uint8_t*>(Platform_Allocate(kDecodeInputArea));
  if (!run.area) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  if (!run.output) run.output = static_cast<uint8_t*>(Platform_Allocate(kDecodeOutputArea));
  if (!run.output) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  return {};
}

void StreamRun_Begin(StreamRun& run, const DecodeTable& table, DecoderKind decoder, uint64_t base) {
  run.table = &table;
  run.decoder = decoder;
  run.base = base;
  run.chunk = run.carryFirst = 0;
  run.carryHeld = 0;
  run.previousLength = 0;
  run.pendingAt = run.pending = 0;
  run.ended = false;
  run.failed = {};
  run.parallelOn = false;
  StreamRun_StopParallel(run.async);
  std::memset(run.area, 0, kDecodeInputArea);
}

Error StreamRun_Feed(StreamRun& run, std::span<const uint8_t> in, size_t& read, bool last, Unsquish_Out& out) {
  if (run.parallelOn) return StreamRun_FeedParallel(run, in, read, last, out);
  read = 0;
  if (!Drain(run, out)) return {};
  if (run.failed || run.ended) return run.failed;
  const uint8_t* const feed = in.data();
  const size_t n = in.size();
  // The feed's first byte follows the carry's last.
  const uint64_t feedFirst = run.carryFirst + run.carryHeld;
  const uint64_t feedEnd = feedFirst + n;
  size_t joined = 0; // bytes of the feed also in the carry
  for (;;) {
    if (Full(run)) {
      if (run.chunk >= feedFirst) {
        // Nothing before the chunk is needed again: the next call starts
        // its feed at the chunk.
        read = static_cast<size_t>(run.chunk - feedFirst);
        run.carryFirst = run.chunk;
        run.carryHeld = 0;
      } else {
        read = joined;
      }
      return {};
    }
    Unsquish_View v;
    if (run.chunk >= feedFirst) {
      const uint64_t left = feedEnd - run.chunk;
      if (left < kChunkLookahead && !last) {
        // The feed's tail waits in the carry for the next feed.
        std::memcpy(run.carry, feed + (run.chunk - feedFirst), static_cast<size_t>(left));
        run.carryFirst = run.chunk;
        run.carryHeld = static_cast<size_t>(left);
        read = n;
        return {};
      }
      v = {feed + (run.chunk - feedFirst), last ? left : UINT64_MAX, left};
    } else {
      // The chunk starts in the carry: move it to the carry's front and
      // join as much of the feed as fits.
      const size_t skip = static_cast<size_t>(run.chunk - run.carryFirst);
      if (skip != 0) {
        std::memmove(run.carry, run.carry + skip, run.carryHeld - skip);
        run.carryFirst = run.chunk;
        run.carryHeld -= skip;
      }
      const size_t join = std::min(n - joined, kCarryBytes - run.carryHeld);
      std::memcpy(run.carry + run.carryHeld, feed + joined, join);
      run.carryHeld += join;
      joined += join;
      const uint64_t left = run.carryHeld;
      if (left >= kChunkLookahead) {
        v = {run.carry, UINT64_MAX, left};
      } else if (joined == n && last) {
        v = {run.carry, left, left};
      } else {
        read = n; // all of it joined: less than a lookahead from the chunk
        return {};
      }
    }
    if (v.avail == 0) {
      run.ended = true;
      read = n;
      return {};
    }
    if (Error e = DecodeChunk(run, v, out)) {
      run.failed = e;
      read = n;
      return Drain(run, out) ? e : Error{};
    }
  }
}

} // namespace trelk
