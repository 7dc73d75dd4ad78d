// SPDX-License-Identifier: MIT
// Encode of a source given in pieces, twice: the count of every piece, the
// header, then the packing of the same pieces. Blocks are cut from the
// concatenation, so the bytes of a block that spans pieces wait in `carry`
// until the block is whole.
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

// Pieces at least this long are counted and packed on options.threads
// threads; below it handing them to threads costs more than it saves (the
// encoder cuts a source into 2 MiB pieces for its threads).
constexpr size_t kThreadedPieceBytes = size_t{4} << 20;
// Frequency_CountBlock counts at most this many bytes a call.
constexpr size_t kCountStepBytes = size_t{1} << 30;
static_assert(kCountStepBytes <= UINT32_MAX);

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
  std::vector<uint8_t> carry;   // the bytes of the block not yet whole
  std::vector<uint8_t> scratch; // the packer's room for one block
  Workers_Pool pool;            // the threads of the long pieces, kept

  void Reset() {
    phase = Phase::kCounting;
    std::fill(std::begin(counts), std::end(counts), 0);
    counted = packed = squished = 0;
    carry.clear();
  }

  bool Threaded(size_t bytes) const { return options.threads != 1 && bytes >= kThreadedPieceBytes; }

  Error Fail(Error e) {
    phase = Phase::kFailed;
    return e;
  }

  Error Count(std::span<const uint8_t> piece) {
    if (phase != Phase::kCounting) return Fail({ErrorKind::kSourceChanged, counted});
    if (Threaded(piece.size())) {
      if (Error e = Encode_CountBuffer(piece, counts, options, &pool)) return Fail(e);
    } else {
      for (size_t at = 0; at < piece.size(); at += kCountStepBytes) {
        const size_t n = std::min(kCountStepBytes, piece.size() - at);
        Frequency_CountBlock(piece.data() + at, static_cast<uint32_t>(n), counts);
      }
    }
    counted += piece.size();
    return {};
  }

  Error Header(std::vector<uint8_t>& squish) {
    if (phase != Phase::kCounting) return Fail({ErrorKind::kSourceChanged, counted});
    if (Error e = Encoder_FitCode(counts, list)) return Fail(e);
    const std::string header = CodeListIO_Format(list.count, list.entries);
    squish.insert(squish.end(), header.begin(), header.end());
    carry.reserve(kBlockBytes);
    phase = Phase::kPacking;
    return {};
  }

  Error Pack(std::span<const uint8_t> piece, std::vector<uint8_t>& squish) {
    if (phase != Phase::kPacking) return Fail({ErrorKind::kSourceChanged, counted});
    if (piece.size() > counted - packed) return Fail({ErrorKind::kSourceChanged, packed + piece.size()});
    packed += piece.size();
    if (!carry.empty()) {
      const size_t take = std::min<size_t>(kBlockBytes - carry.size(), piece.size());
      carry.insert(carry.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
      piece = piece.subspan(take);
      if (carry.size() < kBlockBytes) return {};
      if (Error e = Encode_PackBlock(list, carry, scratch, squish, squished)) return Fail(e);
      carry.clear();
    }
    const size_t whole = piece.size() / kBlockBytes * kBlockBytes;
    // Never an empty span: Encode_PackBuffer packs an empty source as the
    // empty block.
    if (Threaded(whole)) {
      if (Error e = Encode_PackBuffer(list, piece.first(whole), squish, squished, options, &pool)) return Fail(e);
    } else {
      for (size_t at = 0; at < whole; at += kBlockBytes)
        if (Error e = Encode_PackBlock(list, piece.subspan(at, kBlockBytes), scratch, squish, squished))
          return Fail(e);
    }
    carry.assign(piece.begin() + static_cast<std::ptrdiff_t>(whole), piece.end());
    return {};
  }

  Error Finish(std::vector<uint8_t>& squish) {
    if (phase != Phase::kPacking) return Fail({ErrorKind::kSourceChanged, counted});
    if (packed != counted) return Fail({ErrorKind::kSourceChanged, packed});
    // A source of whole blocks ends with its last full block; an empty one
    // is the one empty block.
    if (!carry.empty() || counted == 0)
      if (Error e = Encode_PackBlock(list, carry, scratch, squish, squished)) return Fail(e);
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
