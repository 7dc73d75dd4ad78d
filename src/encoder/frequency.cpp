// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>
#include <unistd.h>

#include "common/platform.h"
#include "common/workers.h"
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
  for (const Table& t : tables)
    for (size_t b = 0; b < 256; ++b) counts[b] += t.counts[b];
}

unsigned Encode_Threads(unsigned requested, uint64_t total) {
  const uint64_t pieces = total <= kPieceBytes ? 1 : (total + kPieceBytes - 1) / kPieceBytes;
  const unsigned threads = Platform_Threads(requested);
  return pieces < threads ? static_cast<unsigned>(pieces) : threads;
}

Error Frequency_CountPieces(uint64_t total, unsigned threads, bool buffered, const PieceSource& source,
                            FrequencyCounts& table, const Callbacks* callbacks, Workers_Pool* pool) {
  const uint64_t pieces = (total + kPieceBytes - 1) / kPieceBytes;
  if (threads < 1) threads = 1;
  const unsigned window = threads == 1 ? 1 : 2 * threads;
  try {
    // One table per worker, added up at the end, so the workers share
    // nothing while they count; the failure of a piece waits in its slot
    // until the calling thread reaches it.
    Frequency_WorkerTables tables(threads);
    std::vector<ReadBuffer> buffers;
    if (Error e = Encode_ReadBuffers(threads, buffered, buffers)) return e;
    std::vector<Error> failures(window);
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
        failure = source(offset + at, part, buffers[worker].get(), bytes, got);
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
    if (Error e = Encode_RunOrdered(pool, threads, window, make, use)) return e;
    tables.AddTo(table);
    return {};
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers};
  }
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

Error Encode_ReadBuffers(unsigned threads, bool buffered, std::vector<ReadBuffer>& buffers) {
  buffers.resize(threads);
  if (!buffered) return {};
  for (ReadBuffer& b : buffers) {
    b.reset(static_cast<uint8_t*>(Platform_Allocate(kReadBytes)));
    if (!b) return {ErrorKind::kEncodeBuffers};
  }
  return {};
}

Error CountByteFrequencies(int sourceFd, FrequencyCounts& table, unsigned threads, const Callbacks* callbacks) {
  const long long size = Platform_RegularFileSize(sourceFd);
  if (size < 0) {
    // No size to cut into pieces: one thread, until a read gives nothing.
    std::unique_ptr<uint8_t, Platform_ReleaseBlock> buffer(static_cast<uint8_t*>(Platform_Allocate(kPieceBytes)));
    if (!buffer) return {ErrorKind::kEncodeBuffers};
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
  return Frequency_CountPieces(total, Encode_Threads(threads, total), true,
                               Encode_FileSource(sourceFd, ErrorKind::kSourceRead), table, callbacks);
}

} // namespace trelk
