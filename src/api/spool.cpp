// SPDX-License-Identifier: MIT
#include "api/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>

#include "common/io_sizes.h"
#include "common/workers.h"

namespace trelk {

const char* Api_SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

Error Spool_Open(OwnedFd& spool) { return Platform_OpenUnnamedFile(Api_SpoolFolder(), spool, ErrorKind::kSpoolWrite); }

namespace {

// The pipe is read in parts of this size, each a task of the workers: whole
// blocks, so a part is counted block by block as a file is, and large, so a
// worker spends far longer on one than on taking it.
constexpr size_t kPartBytes = size_t{64} * kBlockBytes;
static_assert(kPartBytes % kBlockBytes == 0);

// One part of the pipe's bytes, from its read to its place in the spool.
struct SpoolPart {
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> bytes;
  size_t n = 0;
  Error failure; // the part's read or write, used in part order
};

} // namespace

Error Spool_CountAndCopy(int fd, int spool, FrequencyCounts& counts, unsigned threads, const Callbacks& callbacks) {
  threads = Platform_Threads(threads);
  // The calling thread only reads: the parts in hand are one a worker and
  // two more, so the read goes on while the workers count and write.
  const unsigned window = threads == 1 ? 1 : threads + 2;
  const size_t slice = Io_WriteBytes(Io_PlaceOf(spool));
  try {
    std::vector<SpoolPart> parts(window);
    for (SpoolPart& p : parts) {
      p.bytes.reset(static_cast<uint8_t*>(Platform_Allocate(kPartBytes)));
      if (!p.bytes) return {ErrorKind::kEncodeBuffers, 0, ENOMEM};
    }
    Frequency_WorkerTables tables(threads);
    // Reads the next part into `p`, on the calling thread: false past the
    // pipe's end. Every part but the last is whole, so part k lies at
    // k * kPartBytes in the spool. A failed read is the last part.
    bool ended = false;
    auto fill = [&](SpoolPart& p) {
      p.n = 0;
      p.failure = {};
      if (ended) return false;
      p.failure = Platform_ReadFull(fd, p.bytes.get(), kPartBytes, p.n, ErrorKind::kSourceRead);
      ended = p.failure || p.n < kPartBytes;
      return p.failure || p.n > 0;
    };
    // Whether slot k % window holds part k: read for the first window of
    // parts here, then for part k + window once part k is used, before a
    // worker may take it.
    std::vector<uint8_t> filled(window, 0);
    for (unsigned k = 0; k < window; ++k) filled[k] = fill(parts[k]);
    auto make = [&](uint64_t k, unsigned worker) {
      SpoolPart& p = parts[k % window];
      if (!filled[k % window]) return false;
      if (p.failure) return true;
      FrequencyCounts& table = tables.For(worker);
      for (size_t at = 0; at < p.n; at += kBlockBytes)
        Frequency_CountBlock(p.bytes.get() + at, static_cast<uint32_t>(std::min<size_t>(kBlockBytes, p.n - at)), table);
      p.failure = Io_WriteSlicedAt(spool, p.bytes.get(), p.n, k * kPartBytes, slice, ErrorKind::kSpoolWrite);
      return true;
    };
    uint64_t done = 0, reported = 0;
    auto use = [&](uint64_t k) -> Error {
      SpoolPart& p = parts[k % window];
      if (p.failure) return p.failure;
      done += p.n;
      if (callbacks.progress && done - reported >= (uint64_t{1} << 20)) {
        callbacks.progress(callbacks.user, done, 0); // a pipe's size is not known
        reported = done;
      }
      filled[k % window] = fill(p);
      return {};
    };
    if (Error e = Workers_RunOrdered(threads, window, make, use)) return e;
    tables.AddTo(counts);
    return {};
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers, 0, ENOMEM};
  }
}

} // namespace trelk
