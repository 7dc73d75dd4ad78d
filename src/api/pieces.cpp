// SPDX-License-Identifier: MIT
// Encode of a source given in pieces, twice: the count of every piece, the
// header, then the packing of the same pieces (the encoder's Encode_Pieces,
// which cuts the blocks from the concatenation). Here: the order of the
// calls, and the failures that end a source.
#include <algorithm>
#include <new>
#include <string>

#include "common/platform.h"
#include "common/pool.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

namespace {

enum class Phase : uint8_t { kCounting, kPacking, kFailed };

} // namespace

struct PieceEncoder::State {
  // Through the library's allocator, so that a test can make it fail.
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return Platform_Allocate(size); }
  static void operator delete(void* block) noexcept { Platform_Release(block); }

  explicit State(const EncodeOptions& o) : options(o) {}

  EncodeOptions options;
  Phase phase = Phase::kCounting;
  FrequencyCounts counts = {};
  uint64_t counted = 0;
  uint64_t packed = 0;
  uint64_t squished = 0;
  CodeList list;
  Encode_Pieces pieces;
  Workers_Pool pool; // the threads of its counts and packings, kept

  void Reset() {
    phase = Phase::kCounting;
    std::fill(std::begin(counts), std::end(counts), 0);
    counted = packed = squished = 0;
    pieces.Reset();
  }

  Error Fail(Error e) {
    phase = Phase::kFailed;
    return e;
  }

  Error Count(std::span<const uint8_t> piece) {
    if (phase != Phase::kCounting) return Fail({ErrorKind::kSourceChanged, counted});
    if (Error e = pieces.Count(pool, piece, counts, options)) return Fail(e);
    counted += piece.size();
    return {};
  }

  Error Header(std::vector<uint8_t>& squish) {
    if (phase != Phase::kCounting) return Fail({ErrorKind::kSourceChanged, counted});
    if (Error e = Encoder_FitCode(counts, list)) return Fail(e);
    const std::string header = CodeListIO_Format(list.count, list.entries);
    squish.insert(squish.end(), header.begin(), header.end());
    phase = Phase::kPacking;
    return {};
  }

  Error Pack(std::span<const uint8_t> piece, std::vector<uint8_t>& squish) {
    if (phase != Phase::kPacking) return Fail({ErrorKind::kSourceChanged, counted});
    if (piece.size() > counted - packed) return Fail({ErrorKind::kSourceChanged, packed + piece.size()});
    packed += piece.size();
    if (Error e = pieces.Pack(pool, list, piece, squish, squished, options)) return Fail(e);
    return {};
  }

  Error Finish(std::vector<uint8_t>& squish) {
    if (phase != Phase::kPacking) return Fail({ErrorKind::kSourceChanged, counted});
    if (packed != counted) return Fail({ErrorKind::kSourceChanged, packed});
    if (Error e = pieces.Finish(list, counted == 0, squish, squished)) return Fail(e);
    Reset();
    return {};
  }
};

PieceEncoder::PieceEncoder(const EncodeOptions& options) : state_(new (std::nothrow) State(options)) {}
PieceEncoder::~PieceEncoder() = default;
PieceEncoder::PieceEncoder(PieceEncoder&&) noexcept = default;
PieceEncoder& PieceEncoder::operator=(PieceEncoder&&) noexcept = default;

// Every call: no state (its memory could not be had, or the object was
// moved from) is kEncodeBuffers, and memory that runs out on the way fails
// the source begun.
template <typename Call>
static Error Guarded(PieceEncoder::State* state, Call&& call) {
  if (!state) return {ErrorKind::kEncodeBuffers};
  try {
    return call(*state);
  } catch (const std::bad_alloc&) {
    return state->Fail({ErrorKind::kEncodeBuffers});
  }
}

Error PieceEncoder::Count(std::span<const uint8_t> piece) {
  return Guarded(state_.get(), [&](State& s) { return s.Count(piece); });
}

Error PieceEncoder::Header(std::vector<uint8_t>& squish) {
  return Guarded(state_.get(), [&](State& s) { return s.Header(squish); });
}

Error PieceEncoder::Pack(std::span<const uint8_t> piece, std::vector<uint8_t>& squish) {
  return Guarded(state_.get(), [&](State& s) { return s.Pack(piece, squish); });
}

Error PieceEncoder::Finish(std::vector<uint8_t>& squish) {
  return Guarded(state_.get(), [&](State& s) { return s.Finish(squish); });
}

void PieceEncoder::Reset() {
  if (state_) state_->Reset();
}

} // namespace trelk
