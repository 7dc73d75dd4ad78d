// SPDX-License-Identifier: MIT
// The byte frequency count: exact counts across the 16384-byte read blocks,
// counter 256 never touched, counts that add to what the table holds, and the
// two ways the count fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <cerrno>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "encoder/encode_internal.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// The counts a byte-by-byte tally gives, with counter 256 set to `endCount`.
void Tally(const Bytes& bytes, uint64_t endCount, FrequencyCounts& counts) {
  std::fill(counts, counts + kSymbolCount, 0);
  for (uint8_t b : bytes) ++counts[b];
  counts[kEndSymbol] = endCount;
}

// Counts the file `name` into `counts` on `threads` threads, as `ok e` does.
Error CountFile(const std::string& name, FrequencyCounts& counts, unsigned threads = 1) {
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd < 0) return {ErrorKind::kSourceOpen, 0, errno};
  const Error e = CountByteFrequencies(fd, counts, threads);
  close(fd);
  return e;
}

void ExpectSameCounts(const FrequencyCounts& actual, const FrequencyCounts& expected) {
  for (int s = 0; s < kSymbolCount; ++s) EXPECT_EQ(actual[s], expected[s]) << "counter " << s;
}

} // namespace

// Sizes around the read block catch a lost or doubled last block; counter 256
// starts non-zero to show the count never writes it.
TEST(CountByteFrequencies, CountsEveryByteAcrossReadBlocks) {
  const size_t sizes[] = {0, 1, kBlockBytes - 1, kBlockBytes, kBlockBytes + 1, 3 * kBlockBytes + 5};
  ScratchDir dir;
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes source = RandomBytes(size, static_cast<uint32_t>(size));
    WriteFile(dir / "source", source);
    FrequencyCounts counts = {};
    counts[kEndSymbol] = 7;
    ASSERT_FALSE(CountFile(dir / "source", counts));
    FrequencyCounts expected;
    Tally(source, 7, expected);
    ExpectSameCounts(counts, expected);
  }
}

TEST(CountByteFrequencies, SixtyFiveThousandFiveHundredThirtySixEqualBytes) {
  // 65536 needs more than 16 bits: the first count that a 16-bit counter
  // would carry.
  ScratchDir dir;
  WriteFile(dir / "source", Bytes(65536, 0x41));
  FrequencyCounts counts = {};
  ASSERT_FALSE(CountFile(dir / "source", counts));
  FrequencyCounts expected = {};
  expected[0x41] = 65536;
  ExpectSameCounts(counts, expected);
}

TEST(CountByteFrequencies, AddsToTheCountsAlreadyThere) {
  ScratchDir dir;
  const Bytes source = RandomBytes(40000, 3);
  WriteFile(dir / "source", source);
  FrequencyCounts counts = {};
  ASSERT_FALSE(CountFile(dir / "source", counts));
  ASSERT_FALSE(CountFile(dir / "source", counts));
  FrequencyCounts once;
  Tally(source, 0, once);
  for (int s = 0; s < kSymbolCount; ++s) EXPECT_EQ(counts[s], 2 * once[s]) << "counter " << s;
}

TEST(CountByteFrequencies, CountersGoPastThirtyTwoBits) {
  FrequencyCounts counts = {};
  counts[uint8_t{'A'}] = UINT32_MAX;
  const uint8_t bytes[] = {'A', 'A', 'B'};
  Frequency_CountBlock(bytes, 3, counts);
  EXPECT_EQ(counts[uint8_t{'A'}], uint64_t{UINT32_MAX} + 2);
  EXPECT_EQ(counts[uint8_t{'B'}], 1u);
}

TEST(CountByteFrequencies, BadDescriptorLeavesTheTableAlone) {
  FrequencyCounts counts;
  for (int s = 0; s < kSymbolCount; ++s) counts[s] = static_cast<uint64_t>(s) * 3 + 1;
  FrequencyCounts before;
  std::copy(counts, counts + kSymbolCount, before);
  const Error e = CountByteFrequencies(-1, counts, 4);
  EXPECT_EQ(e.kind, ErrorKind::kSourceRead);
  EXPECT_EQ(e.osError, EBADF);
  ExpectSameCounts(counts, before);
}

TEST(CountByteFrequencies, DescriptorsThatCannotBeReadAtAnOffsetFailUnread) {
  // The count reads at offsets: a pipe gives none of its bytes away, a
  // folder none at all. (The shell refuses every source that is not a
  // regular file before the count.)
  ScratchDir dir;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "abc", 3), 3);
  const int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  for (const int fd : {pipeEnds[0], folder}) {
    SCOPED_TRACE(fd);
    FrequencyCounts counts = {};
    EXPECT_EQ(CountByteFrequencies(fd, counts, 0).kind, ErrorKind::kSourceRead);
    FrequencyCounts none = {};
    ExpectSameCounts(counts, none);
  }
  char left[4] = {};
  EXPECT_EQ(read(pipeEnds[0], left, sizeof left), 3) << "the pipe was read";
  close(folder);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

// Any number of threads gives the one-thread counts: sizes around the piece
// the threads share out, and one of several pieces with a short last one.
TEST(CountByteFrequencies, ThreadsCountAsOneThreadDoes) {
  ScratchDir dir;
  const size_t piece = kPieceBytes;
  for (size_t size : {size_t{0}, piece - 1, piece, piece + 1, 5 * piece + 3 * kBlockBytes + 17}) {
    SCOPED_TRACE(size);
    Bytes source = RandomBytes(size, static_cast<uint32_t>(size) + 9);
    // Runs, so that the four lanes of the loop see equal neighbours.
    for (size_t i = 0; i + 5000 < size; i += 70000) std::fill_n(BytesAt(source, i), 5000, uint8_t{' '});
    WriteFile(dir / "source", source);
    FrequencyCounts expected;
    Tally(source, 0, expected);
    for (unsigned threads : {1u, 2u, 3u, 8u, 0u}) {
      SCOPED_TRACE(threads);
      FrequencyCounts counts = {};
      ASSERT_FALSE(CountFile(dir / "source", counts, threads));
      ExpectSameCounts(counts, expected);
    }
  }
}

TEST(CountByteFrequencies, ProgressOnTheCallingThreadUpToTheTotal) {
  ScratchDir dir;
  const size_t size = 10 * kPieceBytes + 5;
  WriteFile(dir / "source", RandomBytes(size, 4));
  struct Seen {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<uint64_t> done;
    bool otherThread = false;
    uint64_t total = 0;
  } seen;
  Callbacks callbacks;
  callbacks.user = &seen;
  callbacks.progress = [](void* user, uint64_t done, uint64_t total) {
    auto* s = static_cast<Seen*>(user);
    s->otherThread |= std::this_thread::get_id() != s->caller;
    s->done.push_back(done);
    s->total = total;
  };
  const int fd = open((dir / "source").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FrequencyCounts counts = {};
  ASSERT_FALSE(CountByteFrequencies(fd, counts, 4, &callbacks));
  close(fd);
  EXPECT_FALSE(seen.otherThread);
  ASSERT_GE(seen.done.size(), 2u);
  EXPECT_TRUE(std::is_sorted(seen.done.begin(), seen.done.end()));
  EXPECT_EQ(seen.done.back(), size);
  EXPECT_EQ(seen.total, size);
}
