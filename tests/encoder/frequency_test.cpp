// The byte frequency count: exact counts across the 16384-byte read blocks,
// counter 256 never touched, counts that add to what the table holds, and the
// two ways the count fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <unistd.h>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

// The counts a byte-by-byte tally gives, with counter 256 set to `endCount`.
void Tally(const Bytes& bytes, uint64_t endCount, FrequencyCounts& counts) {
  std::fill(counts, counts + kSymbolCount, 0);
  for (uint8_t b : bytes) ++counts[b];
  counts[kEndSymbol] = endCount;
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
    ASSERT_FALSE(CountByteFrequencies((dir / "source").c_str(), counts));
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
  ASSERT_FALSE(CountByteFrequencies((dir / "source").c_str(), counts));
  FrequencyCounts expected = {};
  expected[0x41] = 65536;
  ExpectSameCounts(counts, expected);
}

TEST(CountByteFrequencies, AddsToTheCountsAlreadyThere) {
  ScratchDir dir;
  const Bytes source = RandomBytes(40000, 3);
  WriteFile(dir / "source", source);
  FrequencyCounts counts = {};
  ASSERT_FALSE(CountByteFrequencies((dir / "source").c_str(), counts));
  ASSERT_FALSE(CountByteFrequencies((dir / "source").c_str(), counts));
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

TEST(CountByteFrequencies, MissingFileLeavesTheTableAlone) {
  ScratchDir dir;
  FrequencyCounts counts;
  for (int s = 0; s < kSymbolCount; ++s) counts[s] = static_cast<uint64_t>(s) * 3 + 1;
  FrequencyCounts before;
  std::copy(counts, counts + kSymbolCount, before);
  EXPECT_EQ(CountByteFrequencies((dir / "missing").c_str(), counts).kind, ErrorKind::kSourceOpen);
  ExpectSameCounts(counts, before);
}

TEST(CountByteFrequencies, SourcesThatAreNoRegularFileAreRefusedUnread) {
  // The encoding pass reads the source again; a pipe or a device would not
  // give the same bytes twice, and a folder gives none.
  ScratchDir dir;
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_EQ(write(pipeEnds[1], "abc", 3), 3);
  const std::string pipeName = "/dev/fd/" + std::to_string(pipeEnds[0]);
  for (const std::string& name : {dir.path(), std::string("/dev/zero"), pipeName}) {
    SCOPED_TRACE(name);
    FrequencyCounts counts = {};
    EXPECT_EQ(CountByteFrequencies(name.c_str(), counts).kind, ErrorKind::kSourceNotRegular);
    FrequencyCounts none = {};
    ExpectSameCounts(counts, none);
  }
  char left[4] = {};
  EXPECT_EQ(read(pipeEnds[0], left, sizeof left), 3) << "the pipe was read";
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}
