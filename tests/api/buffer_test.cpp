// SPDX-License-Identifier: MIT
// The library's whole-buffer calls: Encode gives the bytes `ok e` writes,
// Decode gives them back with each decoder and fails as the decode command
// does, and both keep their state in the call, so threads may use them at
// once (this file's Threads test also runs under ThreadSanitizer).
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Where the chunks begin: after the header's last line end.
size_t HeaderSize(const Bytes& squish) {
  size_t lines = 0, count = 0;
  for (size_t i = 0; i < squish.size(); ++i) {
    if (i == 0) count = static_cast<size_t>(std::atoi(reinterpret_cast<const char*>(squish.data())));
    if (squish[i] == '\n' && ++lines == count + 1) return i + 1;
  }
  return squish.size();
}

TEST(SquishBuffer, EncodeMatchesTheProgramAndDecodesBack) {
  ScratchDir dir;
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"empty", {}},
      {"one block", RandomBytes(kBlockBytes, 1)},
      {"text and rare bytes", [] {
         Bytes b;
         for (int i = 0; i < 1000000; ++i) b.push_back(static_cast<uint8_t>("etaoin shrdlu"[i % 13]));
         const Bytes rare = RandomBytes(kBlockBytes, 2);
         for (size_t i = 0; i < rare.size(); ++i) b[20000 + i] = static_cast<uint8_t>(rare[i] | 0x80);
         return b;
       }()},
  };
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    Bytes squish;
    ASSERT_FALSE(Encode(source, squish));
    WriteFile(dir / "src", source);
    ASSERT_EQ(RunTrelk({"ok", "e", "src", "src.sq"}, dir.path()).status, 54);
    EXPECT_TRUE(ReadFile(dir / "src.sq") == squish) << "the program wrote other bytes";
    for (DecoderKind kind : kDecoderKinds) {
      Bytes back = {1, 2, 3}; // replaced, not appended to
      ASSERT_FALSE(Decode(squish, back, {.decoder = kind}));
      EXPECT_TRUE(back == source);
    }
  }
}

TEST(SquishBuffer, DecodeFailsAsTheCommandDoes) {
  const Bytes source = RandomBytes(3 * kBlockBytes, 4);
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const size_t header = HeaderSize(squish);
  ASSERT_LT(header, squish.size());
  const Bytes cut(squish.begin(), squish.end() - 1);          // the last chunk loses its last byte
  const Bytes headerOnly = Prefix(squish, header); // no chunk at all
  const Bytes noLineEnd = Prefix(squish, header - 1);

  for (DecoderKind kind : kDecoderKinds) {
    Bytes out;
    const Error damaged = Decode(cut, out, {.decoder = kind});
    EXPECT_EQ(damaged.kind, ErrorKind::kDamaged);
    // The last chunk starts after the first two; they stay decoded.
    EXPECT_EQ(out.size(), 2 * kBlockBytes);
    EXPECT_GT(damaged.value, header);
    EXPECT_LT(damaged.value, cut.size());

    EXPECT_FALSE(Decode(headerOnly, out, {.decoder = kind}));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(Decode(noLineEnd, out, {.decoder = kind}).kind, ErrorKind::kHeaderRead);
    EXPECT_EQ(Decode({}, out, {.decoder = kind}).kind, ErrorKind::kHeaderRead);
    EXPECT_EQ(Decode(Bytes{'x', '\n'}, out, {.decoder = kind}).kind, ErrorKind::kHeaderRead);
  }
}

TEST(SquishBuffer, Threads) {
  // Each thread encodes and decodes its own data with its own objects (and
  // decodes the others' squish buffers with its own Decoder); the results
  // must be those of one thread alone.
  constexpr size_t kThreads = 4;
  std::vector<Bytes> sources;
  for (size_t t = 0; t < kThreads; ++t) {
    Bytes b = RandomBytes(40000 + 5000 * t, static_cast<uint32_t>(10 + t));
    for (size_t i = 0; i < b.size(); i += 3) b[i] = static_cast<uint8_t>('a' + t); // other codes per thread
    sources.push_back(b);
  }
  std::vector<Bytes> alone(kThreads);
  for (size_t t = 0; t < kThreads; ++t) ASSERT_FALSE(Encode(sources[t], alone[t]));

  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      Decoder decoder; // this thread's, kept across the rounds
      for (size_t round = 0; round < 3; ++round) {
        Bytes squish, back;
        if (Encode(sources[t], squish) || squish != alone[t]) ++failures[t];
        if (Decode(squish, back, {.decoder = kDecoderKinds[(t + round) % 3]}) || back != sources[t]) ++failures[t];
        if (decoder.Decode(alone[(t + round) % kThreads], back, {.decoder = kDecoderKinds[round % 3]}) ||
            back != sources[(t + round) % kThreads])
          ++failures[t];
      }
    });
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

} // namespace
