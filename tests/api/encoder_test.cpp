// SPDX-License-Identifier: MIT
// An Encoder kept for many buffers gives trelk::Encode's bytes on every
// thread count, into a vector and into the caller's memory, and keeps its
// worker threads from one call to the next (this file also runs under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

TEST(Encoder, ReusedGivesTheOneThreadBytesAndKeepsItsThreads) {
  // Five pieces of 2 MiB for the threads, then buffers of one piece and less.
  Bytes large = RepeatedText(5 * (size_t{2} << 20) + 1000);
  for (size_t i = 0; i < large.size(); i += 4099) large[i] = static_cast<uint8_t>(i >> 12);
  const std::vector<Bytes> sources = {large, RandomBytes(3 * kBlockBytes + 5, 7), {}, large};
  std::vector<Bytes> alone;
  for (const Bytes& s : sources) {
    alone.emplace_back();
    ASSERT_FALSE(Encode(s, alone.back(), {.threads = 1}));
  }

  const size_t before = ThreadsAtRest();
  {
    Encoder encoder;
    size_t kept = 0;
    for (size_t i = 0; i < sources.size(); ++i) {
      SCOPED_TRACE("source " + std::to_string(i));
      for (unsigned threads : {4u, 1u, 3u}) {
        Bytes squish = {9, 9};
        ASSERT_FALSE(encoder.Encode(sources[i], squish, {.threads = threads}));
        EXPECT_TRUE(squish == alone[i]) << threads << " threads";
        Bytes room(alone[i].size());
        size_t written = 0;
        ASSERT_FALSE(encoder.Encode(sources[i], std::span<uint8_t>(room), written, {.threads = threads}));
        EXPECT_EQ(written, alone[i].size());
        EXPECT_TRUE(room == alone[i]) << threads << " threads, into memory";
        if (kept == 0) kept = ThreadsNow();
        EXPECT_EQ(ThreadsNow(), kept) << "threads started or ended between calls";
      }
    }
    EXPECT_GT(kept, before) << "the encoder kept no thread";
    // Too little room: the size the file needs, as the free call says.
    Bytes room(alone[0].size() / 2);
    size_t written = 0;
    const Error e = encoder.Encode(sources[0], std::span<uint8_t>(room), written, {.threads = 4});
    EXPECT_EQ(e.kind, ErrorKind::kOutputTooSmall);
    EXPECT_EQ(e.value, alone[0].size());
    Encoder moved = std::move(encoder);
    Bytes squish;
    ASSERT_FALSE(moved.Encode(sources[1], squish, {.threads = 2}));
    EXPECT_TRUE(squish == alone[1]);
  }
  EXPECT_EQ(ThreadsOnceDownTo(before), before) << "the encoder's threads outlived it";
}

TEST(Encoder, NoMemoryForTheContextIsAnError) {
  Encoder encoder;
  Bytes squish;
  {
    AllocationFailures failing(0);
    EXPECT_EQ(encoder.Encode(Bytes{1, 2, 3}, squish).kind, ErrorKind::kEncodeBuffers);
  }
  ASSERT_FALSE(encoder.Encode(Bytes{1, 2, 3}, squish));
  Bytes expected;
  ASSERT_FALSE(Encode(Bytes{1, 2, 3}, expected));
  EXPECT_TRUE(squish == expected);
}

} // namespace
