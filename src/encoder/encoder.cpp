// SPDX-License-Identifier: MIT
// The encoder's steps put together for callers that take them in one go:
// counts to a fitted code, and a source in memory to its chunks.
#include <new>

#include "common/platform.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

static void Announce(const Callbacks& callbacks, Step step) {
  if (callbacks.step) callbacks.step(callbacks.user, step, -1);
}

Error Encoder_FitCode(const FrequencyCounts& counts, CodeList& list, const Callbacks& callbacks) {
  Announce(callbacks, Step::kTree);
  HuffTree tree;
  if (Error e = HuffTree_Create(kSymbolCount, counts, tree)) return e;
  Announce(callbacks, Step::kList);
  HuffTree_ToCodeList(tree, list);
  return FitCode_Fit(counts, list);
}

// The pieces of a source held in memory are read in place.
static Error InPlace(std::span<const uint8_t> source, uint64_t offset, uint32_t n, const uint8_t*& bytes,
                     uint32_t& got) {
  bytes = source.data() + offset;
  got = n;
  return {};
}

Error Encode_CountBuffer(std::span<const uint8_t> source, FrequencyCounts& counts, const EncodeOptions& options,
                         Workers_Pool* pool) {
  const unsigned threads = Encode_Threads(options.threads, source.size());
  auto pieces = [source](uint64_t offset, uint32_t n, uint8_t*, const uint8_t*& bytes, uint32_t& got) {
    return InPlace(source, offset, n, bytes, got);
  };
  if (Frequency_CountPieces(source.size(), threads, false, pieces, counts, nullptr, pool))
    return {ErrorKind::kEncodeBuffers};
  return {};
}

uint64_t Encode_ChunksBound(uint64_t sourceBytes) {
  static_assert(kPackerMaxCodeBits % 8 == 0);
  constexpr uint64_t kChunkEndBytes = kPackerMaxCodeBits / 8 + 1;
  return sourceBytes * (kPackerMaxCodeBits / 8) + Format_BlockCount(sourceBytes) * kMaxSplitChunks * kChunkEndBytes;
}

Error Encode_PackBufferTo(const CodeList& list, std::span<const uint8_t> source,
                          const std::function<Error(const uint8_t*, size_t)>& write, uint64_t& squished,
                          const EncodeOptions& options, Workers_Pool* pool) {
  const unsigned threads = Encode_Threads(options.threads, source.size());
  auto pieces = [source](uint64_t offset, uint32_t n, uint8_t*, const uint8_t*& bytes, uint32_t& got) {
    return InPlace(source, offset, n, bytes, got);
  };
  EncodeStats stats;
  if (Error e = Encode_PackPieces(list, source.size(), threads, false, pieces, write, stats, nullptr, pool))
    return e;
  squished += stats.squishedBytes;
  return {};
}

Error Encode_PackBuffer(const CodeList& list, std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                        uint64_t& squished, const EncodeOptions& options, Workers_Pool* pool) {
  // A failure, not an exception: the append runs inside the ordered run.
  auto append = [&squish](const uint8_t* bytes, size_t size) -> Error {
    try {
      squish.insert(squish.end(), bytes, bytes + size);
    } catch (const std::bad_alloc&) {
      return {ErrorKind::kEncodeBuffers};
    }
    return {};
  };
  return Encode_PackBufferTo(list, source, append, squished, options, pool);
}

Error Encode_PackBlock(const CodeList& list, std::span<const uint8_t> block, std::vector<uint8_t>& scratch,
                       std::vector<uint8_t>& squish, uint64_t& squished) {
  if (scratch.size() < kBlockChunksRoom) scratch.resize(kBlockChunksRoom);
  auto append = [&squish](const uint8_t* bytes, uint32_t size) {
    squish.insert(squish.end(), bytes, bytes + size);
    return true;
  };
  return Encode_BlockChunks(list, static_cast<uint16_t>(block.size()), block.data(), scratch.data(), squished, append);
}

} // namespace trelk
