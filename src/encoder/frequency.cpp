// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "common/io_sizes.h"
#include "common/platform.h"
#include "common/pool.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

// Four tables of 32-bit counters, byte i counted in table i % 4: neighbouring
// equal bytes (runs, the spaces of text) then hit different counters, so an
// increment does not wait for the one before it to reach memory. A table
// sees at most a quarter of the n bytes of one call, which a 32-bit counter
// holds whatever n (uint32_t) is.
static constexpr unsigned kCountLanes = 4;
static_assert(uint64_t{UINT32_MAX} / kCountLanes + 1 <= UINT32_MAX);

void Frequency_CountBlock(const uint8_t* bytes, uint32_t n, FrequencyCounts& table) {
  uint32_t lanes[kCountLanes][256] = {};
  uint32_t i = 0;
  for (; i + kCountLanes <= n; i += kCountLanes) {
    ++lanes[0][bytes[i]];
    ++lanes[1][bytes[i + 1]];
    ++lanes[2][bytes[i + 2]];
    ++lanes[3][bytes[i + 3]];
  }
  for (; i < n; ++i) ++lanes[0][bytes[i]];
  for (int b = 0; b < 256; ++b)
    table[b] += uint64_t{lanes[0][b]} + lanes[1][b] + lanes[2][b] + lanes[3][b];
}

void Frequency_WorkerTables::AddTo(FrequencyCounts& counts) const {
  for (const Table& t : tables_)
    for (size_t b = 0; b < 256; ++b) counts[b] += t.counts[b];
}

unsigned Encode_Threads(unsigned requested, uint64_t total) {
  const uint64_t pieces = total <= kPieceBytes ? 1 : (total + kPieceBytes - 1) / kPieceBytes;
  const unsigned threads = Platform_Threads(requested);
  return pieces < threads ? static_cast<unsigned>(pieces) : threads;
}

Error Frequency_CountPieces(Workers_Pool& pool, uint64_t total, unsigned threads, bool buffered,
                            const PieceSource& source, FrequencyCounts& table, const Callbacks* callbacks) {
  const uint64_t pieces = (total + kPieceBytes - 1) / kPieceBytes;
  if (threads < 1) threads = 1;
  const unsigned window = threads == 1 ? 1 : std::min(2 * threads, kMaxWindow);
  // One table per worker, added up at the end, so the workers share nothing
  // while they count; the failure of a piece waits in its slot until the
  // calling thread reaches it.
  Frequency_WorkerTables tables;
  if (Error e = tables.Make(threads)) return e;
  Encode_WorkerBlocks buffers(buffered ? kReadBytes : 0);
  if (Error e = buffers.Make(threads)) return e;
  Platform_Array<Error> failures;
  if (Error e = failures.Make(window, ErrorKind::kEncodeBuffers)) return e;
  auto start = [&](unsigned worker) { return buffers.Take(worker); };
  auto make = [&](uint64_t task, unsigned worker) {
    if (task >= pieces) return false;
    const uint64_t offset = task * kPieceBytes;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(kPieceBytes, total - offset));
    Error& failure = failures[static_cast<size_t>(task % window)];
    failure = {};
    FrequencyCounts& counts = tables.For(worker);
    for (uint32_t at = 0; at < n; at += kReadBytes) {
      const uint32_t part = std::min(kReadBytes, n - at);
      const uint8_t* bytes = nullptr;
      uint32_t got = 0;
      failure = source(offset + at, part, buffers[worker], bytes, got);
      if (failure) break;
      Frequency_CountBlock(bytes, got, counts);
      if (got < part) break; // the file ends early
    }
    return true;
  };
  uint64_t reported = 0;
  auto use = [&](uint64_t task) -> Error {
    if (Error e = failures[static_cast<size_t>(task % window)]) return e;
    const uint64_t done = std::min(total, (task + 1) * kPieceBytes);
    if (callbacks && callbacks->progress && (done - reported >= kProgressBytes || done == total)) {
      callbacks->progress(callbacks->user, done, total);
      reported = done;
    }
    return {};
  };
  auto finish = [](uint64_t) {};
  if (Error e = Workers_RunOrdered(pool, threads, window, kMaxWindow, make, use, finish, start)) return e;
  tables.AddTo(table);
  return {};
}

namespace {

// The pipe is read in parts of this size, each a task of the workers: whole
// blocks, so a part is counted block by block as a file is, and large, so a
// worker spends far longer on one than on taking it.
constexpr size_t kPipePartBytes = size_t{64} * kBlockBytes;
static_assert(kPipePartBytes % kBlockBytes == 0);

// One part of the pipe's bytes, from its read to its place in the spool.
struct PipePart {
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> bytes;
  size_t n = 0;
  Error failure; // the part's read or write, used in part order
};

// `count` parts with their storage. Fails with kEncodeBuffers.
Error MakeParts(Platform_Array<PipePart>& parts, unsigned count) {
  if (Error e = parts.Make(count, ErrorKind::kEncodeBuffers)) return e;
  for (PipePart& p : parts) {
    p.bytes.reset(static_cast<uint8_t*>(Platform_Allocate(kPipePartBytes)));
    if (!p.bytes) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
  }
  return {};
}

} // namespace

Error Frequency_CountPipe(Workers_Pool& pool, int fd, int spool, FrequencyCounts& counts, unsigned threads,
                          const Callbacks& callbacks) {
  threads = Platform_Threads(threads);
  // The calling thread only reads: the parts in hand are one a worker and
  // two more, so the read goes on while the workers count and write. Short
  // of memory for them, one part on the calling thread.
  Platform_Array<PipePart> parts;
  if (threads > 1 && MakeParts(parts, threads + 2)) threads = 1;
  if (threads == 1)
    if (Error e = MakeParts(parts, 1)) return e;
  const auto window = static_cast<unsigned>(parts.size());
  const size_t slice = Io_WriteBytes(Io_PlaceOf(spool));
  Frequency_WorkerTables tables;
  if (Error e = tables.Make(threads)) return e;
  // Reads the next part into `p`, on the calling thread: false past the
  // pipe's end. Every part but the last is whole, so part k lies at
  // k * kPipePartBytes in the spool. A failed read is the last part.
  bool ended = false;
  auto fill = [&](PipePart& p) {
    p.n = 0;
    p.failure = {};
    if (ended) return false;
    p.failure = Platform_ReadFull(fd, p.bytes.get(), kPipePartBytes, p.n, ErrorKind::kSourceRead);
    ended = p.failure || p.n < kPipePartBytes;
    return p.failure || p.n > 0;
  };
  // Whether slot k % window holds part k: read for the first window of
  // parts here, then for part k + window once part k is used, before a
  // worker may take it.
  uint8_t filled[kMaxWindow];
  for (unsigned k = 0; k < window; ++k) filled[k] = fill(parts[k]);
  auto make = [&](uint64_t k, unsigned worker) {
    PipePart& p = parts[k % window];
    if (!filled[k % window]) return false;
    if (p.failure) return true;
    FrequencyCounts& table = tables.For(worker);
    for (size_t at = 0; at < p.n; at += kBlockBytes)
      Frequency_CountBlock(p.bytes.get() + at, static_cast<uint32_t>(std::min<size_t>(kBlockBytes, p.n - at)), table);
    p.failure = Io_WriteSlicedAt(spool, p.bytes.get(), p.n, k * kPipePartBytes, slice, ErrorKind::kSpoolWrite);
    return true;
  };
  uint64_t done = 0, reported = 0;
  auto use = [&](uint64_t k) -> Error {
    PipePart& p = parts[k % window];
    if (p.failure) return p.failure;
    done += p.n;
    if (callbacks.progress && done - reported >= (uint64_t{1} << 20)) {
      callbacks.progress(callbacks.user, done, 0); // a pipe's size is not known
      reported = done;
    }
    filled[k % window] = fill(p);
    return {};
  };
  if (Error e = Workers_RunOrdered(pool, threads, window, make, use)) return e;
  tables.AddTo(counts);
  return {};
}

PieceSource Encode_FileSource(int fd, ErrorKind failure) {
  return [fd, failure](uint64_t offset, uint32_t n, uint8_t* buffer, const uint8_t*& bytes, uint32_t& got) -> Error {
    size_t read = 0;
    if (Error e = Platform_ReadAt(fd, buffer, n, offset, read, failure)) return e;
    got = static_cast<uint32_t>(read);
    bytes = buffer;
    return {};
  };
}

Error CountByteFrequencies(Workers_Pool& pool, int sourceFd, FrequencyCounts& table, unsigned threads,
                           const Callbacks* callbacks) {
  const long long size = Platform_RegularFileSize(sourceFd);
  if (size < 0) {
    // No size to cut into pieces: one thread, until a read gives nothing.
    std::unique_ptr<uint8_t, Platform_ReleaseBlock> buffer(static_cast<uint8_t*>(Platform_Allocate(kPieceBytes)));
    if (!buffer) return Platform_AllocationFailure(ErrorKind::kEncodeBuffers);
    for (uint64_t offset = 0;;) {
      size_t n = 0;
      if (Error e = Platform_ReadAt(sourceFd, buffer.get(), kPieceBytes, offset, n, ErrorKind::kSourceRead)) return e;
      if (n == 0) return {};
      Frequency_CountBlock(buffer.get(), static_cast<uint32_t>(n), table);
      offset += static_cast<uint64_t>(n);
    }
  }
  // The pieces are those of the size found now. A file that shrinks while
  // it is counted is counted as far as it reaches; one that grows has bytes
  // past the count. Either way the encoding pass finds another size than the
  // counts add up to and fails with kSourceChanged.
  const auto total = static_cast<uint64_t>(size);
  // A short read (the file shrank) counts the bytes that are there.
  return Frequency_CountPieces(pool, total, Encode_Threads(threads, total), true,
                               Encode_FileSource(sourceFd, ErrorKind::kSourceRead), table, callbacks);
}

Error CountByteFrequencies(int sourceFd, FrequencyCounts& table, unsigned threads, const Callbacks* callbacks) {
  Workers_Lease lease;
  return CountByteFrequencies(lease.pool(), sourceFd, table, threads, callbacks);
}

} // namespace trelk
