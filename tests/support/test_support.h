// SPDX-License-Identifier: MIT
// Helpers shared by every test: the corpus, hand-made code lists and
// chunks; scratch folders and runs of the built binary come from
// cli_support.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "common/platform_testing.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"
#include "support/cli_support.h"

namespace trelk_test {

using namespace trelk;

// For the scope of the object, the library's first `after` allocations
// succeed and the rest fail (a negative `after`: none fail); failures are
// off again however the test ends.
struct AllocationFailures {
  explicit AllocationFailures(int after) { Platform_FailAllocationsAfter(after); }
  ~AllocationFailures() { Platform_FailAllocationsAfter(-1); }
  AllocationFailures(const AllocationFailures&) = delete;
  AllocationFailures& operator=(const AllocationFailures&) = delete;
};

// For the scope of the object, the storage of the second and later workers
// of a parallel run fails after the first `after` allocations; off again
// however the test ends.
struct WorkerAllocationFailures {
  explicit WorkerAllocationFailures(int after) { Platform_FailWorkerAllocationsAfter(after); }
  ~WorkerAllocationFailures() { Platform_FailWorkerAllocationsAfter(-1); }
  WorkerAllocationFailures(const WorkerAllocationFailures&) = delete;
  WorkerAllocationFailures& operator=(const WorkerAllocationFailures&) = delete;
};

// For the scope of the object, the platform layer's reads fail with
// `osError` after the first `after` ones; off again however the test ends.
struct ReadFailures {
  ReadFailures(int after, int osError) { Platform_FailReadsAfter(after, osError); }
  ~ReadFailures() { Platform_FailReadsAfter(-1, 0); }
  ReadFailures(const ReadFailures&) = delete;
  ReadFailures& operator=(const ReadFailures&) = delete;
};

// For the scope of the object, the platform layer's writes take no bytes
// after the first `after` ones; off again however the test ends.
struct StalledWrites {
  explicit StalledWrites(int after) { Platform_StallWritesAfter(after); }
  ~StalledWrites() { Platform_StallWritesAfter(-1); }
  StalledWrites(const StalledWrites&) = delete;
  StalledWrites& operator=(const StalledWrites&) = delete;
};

// The corpus files (full paths), README excluded, sorted by name; empty when
// the corpus folder is missing.
std::vector<std::string> CorpusFiles();

// The corpus files, for a test that checks nothing without them: when there
// are none, the test is marked skipped, naming the folder and the option that
// sets it (failed instead when TRELK_REQUIRE_CORPUS is set, as the project's
// test command does), and the list is empty.
std::vector<std::string> CorpusFilesOrSkip();

// The corpus file `name` ("alice29.txt", "html", "kppkn.gtb", ...), or,
// without the corpus, a stand-in of about its size made here: words and
// lines for a text name, skewed bytes for any other. Tests that need some
// real-looking data run either way; the corpus makes them stronger.
Bytes CorpusFile(const std::string& name);

// ---- codes and chunks ----

// The entry of `symbol` in `list` (throws when there is none).
const SymbolCode& CodeOf(const std::vector<SymbolCode>& list, uint16_t symbol);

// An entry from a symbol and its code as a string of '0' and '1'.
SymbolCode Code(uint16_t symbol, const std::string& bits);
std::vector<SymbolCode> Codes(const std::vector<std::pair<uint16_t, std::string>>& codes);

// Packs codes most significant bit first, as the encoder does.
class BitWriter {
 public:
  void Put(const SymbolCode& code);
  void PutBits(const std::string& bits);
  // The bytes so far, the last one filled with zero bits.
  Bytes Finish() const;
  size_t bits() const { return bits_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

// Packs `symbols` with `list`'s codes, then the end code (unless `withEnd`
// is false), most significant bit first, zero fill: what a chunk holds.
Bytes PackChunk(const std::vector<SymbolCode>& list, const Bytes& symbols, bool withEnd = true);

// A CodeList holding `entries`, with its code index.
CodeList MakeCodeList(const std::vector<SymbolCode>& entries);

// The tree's own list for `counts` (257 counters), before any fit; and the
// same for the bytes of `source`.
std::vector<SymbolCode> TreeList(const uint64_t* counts);
std::vector<SymbolCode> TreeListFor(const Bytes& source);

// The list the encoder makes for `counts` (257 counters): tree, walk, fit.
std::vector<SymbolCode> EncoderList(const uint64_t* counts);
// The list the encoder makes for `source`.
std::vector<SymbolCode> EncoderListFor(const Bytes& source);

// The header text HuffTree_WriteCodeList writes for `list`.
Bytes HeaderBytes(const std::vector<SymbolCode>& list);

// The squish file `ok e` writes for `source`, made in memory by the
// library's whole-buffer encode.
Bytes SquishInMemory(const Bytes& source);

// Counts 1, 1, 2, 3, 5, ... for the first `n` byte values, the rest 0 (257
// counters): the deepest tree a sum of counts allows, past 56 bits from about
// n = 57 and past 64 from n = 66.
std::vector<uint64_t> FibonacciCounts(int n);

// Deterministic pseudo-random bytes.
Bytes RandomBytes(size_t n, uint32_t salt);

// `n` bytes of alice29.txt (CorpusFile) over and over.
Bytes RepeatedText(size_t n);

// Random bytes 128..255, which text lacks: among a megabyte or more of text
// their codes are long (12 to 14 bits), so a block of them packs into more
// than a chunk may hold.
Bytes HighBytes(size_t n, uint32_t salt);

// The threads this process has now (/proc/self/task), to see a context
// keep its workers from one call to the next and end them with it.
size_t ThreadsNow();
// The same once a thread has started and ended, so that the threads a
// sanitizer starts with the process's first one are counted too: the count a
// context's threads, once ended, leave.
size_t ThreadsAtRest();
// The process's threads once they are down to `expected`, or after about
// two seconds: a joined thread may stay listed for a moment after it ended
// (under qemu-user for longer), where a kept one stays.
size_t ThreadsOnceDownTo(size_t expected);

// ---- bytes and texts ----

// The three decoders, for tests that run each, and the options that pick one.
inline constexpr trelk::DecoderKind kDecoderKinds[] = {trelk::DecoderKind::kThreaded, trelk::DecoderKind::kPortable,
                                                      trelk::DecoderKind::kFast};
inline trelk::DecodeOptions DecodeWith(trelk::DecoderKind kind) {
  trelk::DecodeOptions options;
  options.decoder = kind;
  return options;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The parts one after the other.
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The iterator at byte `offset` (offsets are sizes here, never negative).
inline Bytes::iterator BytesAt(Bytes& bytes, size_t offset) {
  return bytes.begin() + static_cast<std::ptrdiff_t>(offset);
}
inline Bytes::const_iterator BytesAt(const Bytes& bytes, size_t offset) {
  return bytes.begin() + static_cast<std::ptrdiff_t>(offset);
}

// The first `n` bytes.
inline Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

// printf into a string (up to 511 characters).
template <class... Values>
std::string Format(const char* format, Values... values) {
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

} // namespace trelk_test
