// SPDX-License-Identifier: MIT
// The encoder's steps put together for callers that take them in one go:
// counts to a fitted code, and a source in memory to its chunks.
#include <algorithm>

#include "common/platform.h"
#include "common/pool.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

// A callback left unset is skipped, so default Callbacks make the steps silent.
static void Announce(const Callbacks& callbacks, Step step) {
  if (callbacks.step) callbacks.step(callbacks.user, step, -1);
}

Error Encoder_FitCode(const FrequencyCounts& counts, CodeList& list, const Callbacks& callbacks) {
  Announce(callbacks, Step::kTree);
  HuffTree tree;
  if (Error e = HuffTree_Create(kSymbolCount, counts, tree)) return e;
  Announce(callbacks, Step::kList);
  // The list copies each leaf's symbol and path bits, so nothing in it points into `tree`, whose
  // nodes are released on return.
  HuffTree_ToCodeList(tree, list);
  return FitCode_Fit(counts, list);
}

// The pieces of a source held in memory are read in place.
static Error InPlace(std::span<const uint8_t> source, uint64_t offset, uint32_t n, const uint8_t*& bytes,
                     uint32_t& got) {
  bytes = source.data() + offset;
  // Memory cannot end early: `got` equals `n`, so the short-read check in the packing pass never
  // fires for these sources.
  got = n;
  return {};
}

Error Encode_CountBuffer(Workers_Pool& pool, std::span<const uint8_t> source, FrequencyCounts& counts,
                         const EncodeOptions& options) {
  const unsigned threads = Encode_Threads(options.threads, source.size());
  auto pieces = [source](uint64_t offset, uint32_t n, uint8_t*, const uint8_t*& bytes, uint32_t& got) {
    return InPlace(source, offset, n, bytes, got);
  };
  return Frequency_CountPieces(pool, source.size(), threads, false, pieces, counts, nullptr);
}

uint64_t Encode_ChunksBound(uint64_t sourceBytes) {
  static_assert(kPackerMaxCodeBits % 8 == 0);
  constexpr uint64_t kChunkEndBytes = kPackerMaxCodeBits / 8 + 1;
  return sourceBytes * (kPackerMaxCodeBits / 8) + Format_BlockCount(sourceBytes) * kMaxSplitChunks * kChunkEndBytes;
}

Error Encode_PackBufferTo(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> source,
                          const std::function<Error(const uint8_t*, size_t)>& write, uint64_t& squished,
                          const EncodeOptions& options) {
  const unsigned threads = Encode_Threads(options.threads, source.size());
  auto pieces = [source](uint64_t offset, uint32_t n, uint8_t*, const uint8_t*& bytes, uint32_t& got) {
    return InPlace(source, offset, n, bytes, got);
  };
  EncodeStats stats;
  if (Error e = Encode_PackPieces(pool, list, source.size(), threads, false, pieces, write, stats, nullptr)) return e;
  squished += stats.squishedBytes;
  return {};
}

Error Encode_PackBuffer(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> source,
                        std::vector<uint8_t>& squish, uint64_t& squished, const EncodeOptions& options) {
  auto append = [&squish](const uint8_t* bytes, size_t size) -> Error {
    squish.insert(squish.end(), bytes, bytes + size);
    return {};
  };
  return Encode_PackBufferTo(pool, list, source, append, squished, options);
}

Error Encode_PackBlock(const CodeList& list, std::span<const uint8_t> block, std::vector<uint8_t>& scratch,
                       std::vector<uint8_t>& squish, uint64_t& squished) {
  if (scratch.size() < kBlockChunksRoom) scratch.resize(kBlockChunksRoom);
  auto append = [&squish](const uint8_t* bytes, uint32_t size) {
    squish.insert(squish.end(), bytes, bytes + size);
    return Error{};
  };
  return Encode_BlockChunks(list, static_cast<uint16_t>(block.size()), block.data(), scratch.data(), squished, append);
}

// ---- a source given in pieces ----

namespace {

// Pieces at least this long are counted and packed on options.threads
// threads; below it handing them to threads costs more than it saves (the
// encoder cuts a source into 2 MiB pieces for its threads).
constexpr size_t kThreadedPieceBytes = size_t{4} << 20;
// Frequency_CountBlock counts at most this many bytes a call.
constexpr size_t kCountStepBytes = size_t{1} << 30;
static_assert(kCountStepBytes <= UINT32_MAX);

bool Threaded(const EncodeOptions& options, size_t bytes) { return options.threads != 1 && bytes >= kThreadedPieceBytes; }

} // namespace

Error Encode_Pieces::Count(Workers_Pool& pool, std::span<const uint8_t> piece, FrequencyCounts& counts,
                           const EncodeOptions& options) {
  if (Threaded(options, piece.size())) return Encode_CountBuffer(pool, piece, counts, options);
  for (size_t at = 0; at < piece.size(); at += kCountStepBytes) {
    const size_t n = std::min(kCountStepBytes, piece.size() - at);
    Frequency_CountBlock(piece.data() + at, static_cast<uint32_t>(n), counts);
  }
  return {};
}

Error Encode_Pieces::Pack(Workers_Pool& pool, const CodeList& list, std::span<const uint8_t> piece,
                          std::vector<uint8_t>& squish, uint64_t& squished, const EncodeOptions& options) {
  if (!carry_.empty()) {
    const size_t take = std::min<size_t>(kBlockBytes - carry_.size(), piece.size());
    carry_.insert(carry_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece = piece.subspan(take);
    if (carry_.size() < kBlockBytes) return {};
    if (Error e = Encode_PackBlock(list, carry_, scratch_, squish, squished)) return e;
    carry_.clear();
  }
  const size_t whole = piece.size() / kBlockBytes * kBlockBytes;
  // Never an empty span: Encode_PackBuffer packs an empty source as the
  // empty block.
  if (Threaded(options, whole)) {
    if (Error e = Encode_PackBuffer(pool, list, piece.first(whole), squish, squished, options)) return e;
  } else {
    for (size_t at = 0; at < whole; at += kBlockBytes)
      if (Error e = Encode_PackBlock(list, piece.subspan(at, kBlockBytes), scratch_, squish, squished)) return e;
  }
  carry_.reserve(kBlockBytes);
  carry_.assign(piece.begin() + static_cast<std::ptrdiff_t>(whole), piece.end());
  return {};
}

Error Encode_Pieces::Finish(const CodeList& list, bool empty, std::vector<uint8_t>& squish, uint64_t& squished) {
  // A source of whole blocks ends with its last full block; an empty one
  // is the one empty block.
  if (!carry_.empty() || empty)
    if (Error e = Encode_PackBlock(list, carry_, scratch_, squish, squished)) return e;
  carry_.clear();
  return {};
}

} // namespace trelk
