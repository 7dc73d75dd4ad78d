// SPDX-License-Identifier: MIT
// Inside the encoder: one block into as many chunks as it needs, and the
// count and the packing of a source cut into pieces that threads work on,
// shared by the file-level steps (pread from a descriptor) and the
// whole-buffer encode (memory).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/platform.h"
#include "common/pool.h"
#include "encoder/encoder.h"

namespace trelk {

// A block that does not fit one chunk is split into at most this many: every
// chunk but the last holds at least as many bytes as fit with codes of the
// greatest length the packer takes.
inline constexpr uint32_t kMaxSplitChunks = 5;
static_assert(kMaxSplitChunks * ((kChunkMaxBytes * 8 - kPackerMaxCodeBits) / kPackerMaxCodeBits) >= kBlockBytes);
// Room for the chunks of one block laid end to end: the whole block packed
// at once, and for each split chunk its own end code and last byte.
inline constexpr uint32_t kBlockChunksRoom = kPackBufferBytes + kMaxSplitChunks * 16;

// REQUIRES: as for HuffTree_EncodeBlock, with room for kBlockChunksRoom at
// `out`.
// Packs the block into one chunk when that chunk fits kChunkMaxBytes (every
// block of ordinary data), else into the longest runs, from the first byte,
// that fit with the end code, each a chunk of its own. The chunks are laid
// end to end from `out`; each is handed to `emit(bytes, size)` (which may
// keep it where it is), whose failure stops the packing and is returned.
// Adds the sizes to `squished`.
template <typename Emit>
Error Encode_BlockChunks(const CodeList& list, uint16_t n, const uint8_t* in, uint8_t* out,
                         uint64_t& squished, Emit&& emit) {
  uint32_t size;
  HuffTree_EncodeBlock(list, n, kEndSymbol, out, size, in);
  // The common case: the whole block is one chunk, packed once.
  if (size <= kChunkMaxBytes) {
    squished += size;
    return emit(static_cast<const uint8_t*>(out), size);
  }
  uint16_t done = 0;
  uint8_t* at = out;
  while (done < n) {
    const auto left = static_cast<uint16_t>(n - done);
    const uint16_t take = HuffTree_BytesThatFit(list, left, kEndSymbol, in + done);
    HuffTree_EncodeBlock(list, take, kEndSymbol, at, size, in + done);
    squished += size;
    // Unreachable with a list that fits: one byte's code and the end code
    // take at most 14 bytes. Kept so that no list, however it came, makes a
    // chunk the decode run cannot read in one piece.
    if (size > kChunkMaxBytes || take == 0) return {ErrorKind::kChunkTooBig, size};
    if (Error e = emit(static_cast<const uint8_t*>(at), size)) return e;
    at += size;
    done = static_cast<uint16_t>(done + take);
  }
  return {};
}

// ---- a source in pieces ----

// The unit of work of the parallel count and pack: whole blocks, so a piece
// cut from the source holds exactly the blocks the one-thread pass reads, and
// 2 MiB, so a thread spends far longer on a piece (milliseconds) than on
// handing it over, and the chunks of a piece go out in one write.
inline constexpr uint32_t kPieceBlocks = 128;
inline constexpr uint32_t kPieceBytes = kPieceBlocks * kBlockBytes;
static_assert(kPieceBytes % kBlockBytes == 0 && kPieceBytes <= UINT32_MAX / 2);
// A piece is read in parts of this size, each counted or packed while it is
// still in the worker's cache: a read of the whole piece would push its
// first bytes out of it before they are used.
inline constexpr uint32_t kReadBytes = 16 * kBlockBytes;
static_assert(kPieceBytes % kReadBytes == 0 && kReadBytes % kBlockBytes == 0);

// How often, in source bytes, the calling thread reports progress.
inline constexpr uint64_t kProgressBytes = uint64_t{4} << 20;

// Gives the n bytes of the source from `offset` on (n <= kReadBytes): points
// `bytes` at them, either in place or after reading them into `buffer`, the
// calling worker's own kReadBytes (null when the source needs none), and
// sets `got` to how many there are (fewer than n only when a file ended
// early). Called on any worker thread.
using PieceSource =
    std::function<Error(uint64_t offset, uint32_t n, uint8_t* buffer, const uint8_t*& bytes, uint32_t& got)>;

// The pieces of the file `fd`, read with pread into the worker's buffer; a
// failed read gives `failure` with errno.
PieceSource Encode_FileSource(int fd, ErrorKind failure);

// The threads a run over `total` bytes uses: Platform_Threads(requested), and
// no more than it has pieces.
unsigned Encode_Threads(unsigned requested, uint64_t total);

// A block of `bytes` for each worker of a run, taken by the worker as it
// starts (so a run short of memory goes on with the workers that have
// theirs), released with the object. `bytes` 0: none is needed.
class Encode_WorkerBlocks {
public:
  explicit Encode_WorkerBlocks(size_t bytes) : bytes_(bytes) {}
  // The table for `workers` workers, no block taken yet. Fails with
  // kEncodeBuffers.
  Error Make(unsigned workers) { return blocks_.Make(workers, ErrorKind::kEncodeBuffers); }
  // Worker w's block, on the worker's thread. Fails with kEncodeBuffers.
  Error Take(unsigned w) {
    if (bytes_ == 0 || blocks_[w]) return {};
    blocks_[w].reset(static_cast<uint8_t*>(Platform_Allocate(bytes_)));
    return blocks_[w] ? Error{} : Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  }
  uint8_t* operator[](unsigned w) { return blocks_[w].get(); }

private:
  size_t bytes_;
  Platform_Array<std::unique_ptr<uint8_t, Platform_ReleaseBlock>> blocks_;
};

// A count on several threads: one table a worker, all zero at first, so the
// workers share nothing while they count; added up at the end. The sum is
// the one-thread count whatever part each worker counted.
class Frequency_WorkerTables {
public:
  // Fails with kEncodeBuffers.
  Error Make(unsigned workers) { return tables_.Make(workers, ErrorKind::kEncodeBuffers); }
  FrequencyCounts& For(unsigned worker) { return tables_[worker].counts; }
  // Adds every worker's byte counts to `counts` (the end symbol's stays).
  void AddTo(FrequencyCounts& counts) const;

private:
  struct Table {
    FrequencyCounts counts = {};
  };
  Platform_Array<Table> tables_;
};

// Adds the counts of the `total` bytes of `source` to `table` on `threads`
// threads of `pool` (one table each, summed). Reports progress to
// `callbacks`. A piece that has fewer bytes than asked adds the counts of
// those it has. With `buffered`, each worker reads into a kReadBytes buffer
// of its own, taken as it starts; the workers that cannot have one leave the
// count to the others, down to the calling thread. Fails with the source's
// failure, first in source order, or kEncodeBuffers.
Error Frequency_CountPieces(Workers_Pool& pool, uint64_t total, unsigned threads, bool buffered,
                            const PieceSource& source, FrequencyCounts& table, const Callbacks* callbacks);

// Packs the `total` bytes of `source` into chunks on `threads` threads of
// `pool` and hands them to `write` on the calling thread, in source order, a
// piece's chunks at a time; an empty source is one empty block. Sets
// `stats`. Each worker takes its buffers (a piece's chunks, and with
// `buffered` its read buffer) as it starts, and a worker that cannot have
// them leaves the packing to the others, down to the calling thread: the
// bytes are the same. The first failure in source order ends the run and is
// returned; a piece with fewer bytes than asked fails with kSourceChanged
// (value: the bytes there are up to its end).
Error Encode_PackPieces(Workers_Pool& pool, const CodeList& list, uint64_t total, unsigned threads, bool buffered,
                        const PieceSource& source, const std::function<Error(const uint8_t*, size_t)>& write,
                        EncodeStats& stats, const Callbacks* callbacks);

} // namespace trelk
