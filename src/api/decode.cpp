// SPDX-License-Identifier: MIT
// The whole-buffer decode: the steps of a decode command, with memory in
// place of the squish and destination files, in a context the caller keeps
// so that a second decode takes no memory of its own.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <sys/types.h>

#include "common/platform.h"
#include "codec/codec.h"
#include "api/api_internal.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// Turns a whole squish buffer into bytes in one of three destinations: a growing vector, a fixed
// span or a sink. Each call gets a state, reads the header into it, makes sure the work block
// exists, then runs the chunks from the offset the header step gave. A Decoder keeps its state
// between calls, so the work block is allocated once; the free functions build a state and drop it
// on return. Errors come back as values, and only the vector forms need a catch.
Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

// Vector form. A pieceBytes of 0 is what the public calls pass; only Api_DecodeInPieces hands on a
// value of its caller's.
static Error DecodeWith(Decoder::State& s, std::span<const uint8_t> squish, std::vector<uint8_t>& out,
                        const DecodeOptions& options, uint32_t pieceBytes) {
  uint64_t start = 0;
  if (Error e = s.Header(squish, options.decoder, start)) return e;
  // The header goes first because the run needs both the start it sets and the state's table. A
  // refused header returns before the work block is allocated.
  if (!s.work) {
    s.work.reset(static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes)));
    if (!s.work) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  }
  return Unsquish_Buffer(s.table, squish, start, s.work.get(), out, options, pieceBytes, &s.workspace);
}

static Error DecodeOut(Decoder::State& s, std::span<const uint8_t> squish, Unsquish_Out& out,
                       const DecodeOptions& options) {
  uint64_t start = 0;
  if (Error e = s.Header(squish, options.decoder, start)) return e;
  // Null only until the first decode that gets this far; a later failure leaves the block in the
  // state for the next call.
  if (!s.work) {
    s.work.reset(static_cast<uint8_t*>(Platform_Allocate(kUnsquishWorkBytes)));
    if (!s.work) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  }
  return Unsquish_BufferOut(s.table, squish, start, s.work.get(), out, options, &s.workspace);
}

// Creates the state on first use, and again after a move has left the pointer null. A failed
// allocation also leaves it null, so the next call tries again. Nothing here locks, so calls on
// one Decoder must not overlap.
static Decoder::State* StateOf(std::unique_ptr<Decoder::State>& state) {
  if (!state) state.reset(new (std::nothrow) Decoder::State);
  return state.get();
}

// The state of a free function's call: made for the call, its runs on the
// process's shared threads.
static std::unique_ptr<Decoder::State> CallState() {
  std::unique_ptr<Decoder::State> state(new (std::nothrow) Decoder::State);
  if (state) state->workspace.sharedThreads = true;
  return state;
}

// The vector's growth is the one allocation of a decode that throws; it is
// caught here, at the public call, as the destination refusing the bytes.
template <typename Call>
static Error GrowingVector(Call&& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    // The vector is not cleared here, so it may still hold bytes appended before the failure.
    return {ErrorKind::kDestWrite, 0, ENOMEM};
  }
}

Error Decoder::Decode(std::span<const uint8_t> squish, std::span<uint8_t> out, size_t& written,
                      const DecodeOptions& options) {
  written = 0;
  Decoder::State* const s = StateOf(state_);
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out to{.room = out};
  const Error e = DecodeOut(*s, squish, to, options);
  // Copied on failure too, so the caller sees the count the run had reached.
  written = to.written;
  return e;
}

Error Decoder::Decode(std::span<const uint8_t> squish, const Sink& sink, const DecodeOptions& options) {
  Decoder::State* const s = StateOf(state_);
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out to;
  // Only the address is kept, which is enough because the run ends before this call returns.
  to.sink = &sink;
  return DecodeOut(*s, squish, to, options);
}

Error Decode(std::span<const uint8_t> squish, std::span<uint8_t> out, size_t& written, const DecodeOptions& options) {
  written = 0;
  const std::unique_ptr<Decoder::State> s = CallState();
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out to{.room = out};
  const Error e = DecodeOut(*s, squish, to, options);
  written = to.written;
  return e;
}

Error Decode(std::span<const uint8_t> squish, const Sink& sink, const DecodeOptions& options) {
  const std::unique_ptr<Decoder::State> s = CallState();
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  Unsquish_Out to;
  to.sink = &sink;
  return DecodeOut(*s, squish, to, options);
}

Error Decoder::Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  // Clearing keeps the capacity, so a reused vector may not need to grow. It also ends the life of
  // the old bytes, so squish must not point into out.
  out.clear();
  Decoder::State* const s = StateOf(state_);
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  return GrowingVector([&] { return DecodeWith(*s, squish, out, options, 0); });
}

Error Api_DecodeInPieces(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options,
                         uint32_t pieceBytes) {
  out.clear();
  // Made directly, not through CallState, so sharedThreads is not set for this run.
  std::unique_ptr<Decoder::State> state(new (std::nothrow) Decoder::State);
  if (!state) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  return GrowingVector([&] { return DecodeWith(*state, squish, out, options, pieceBytes); });
}

Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  out.clear();
  const std::unique_ptr<Decoder::State> s = CallState();
  if (!s) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  return GrowingVector([&] { return DecodeWith(*s, squish, out, options, 0); });
}

} // namespace trelk
