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

// Encode into the caller's memory writes the vector form's bytes, within
// EncodeBound, and a room short by one byte (or no room at all) says how
// much the file needs.
TEST(SquishBuffer, EncodeIntoRoomWithinTheBound) {
  const auto rareAtTheEnd = [] {
    // Two byte values a megabyte long, then blocks of every value: those
    // take long codes, and their chunks are longer than their blocks.
    Bytes b(size_t{1} << 20);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i % 7 == 0 ? 'b' : 'a');
    const Bytes rare = RandomBytes(3 * kBlockBytes, 5);
    b.insert(b.end(), rare.begin(), rare.end());
    return b;
  };
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"empty", {}},
      {"one byte", {'x'}},
      {"random, blocks and a part", RandomBytes(5 * kBlockBytes + 3, 6)},
      {"rare bytes with long codes", rareAtTheEnd()},
  };
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    Bytes expected;
    ASSERT_FALSE(Encode(source, expected));
    ASSERT_LE(expected.size(), EncodeBound(source.size()));
    for (unsigned threads : {1u, 4u}) {
      Bytes room(EncodeBound(source.size()) + 1, 0xee);
      size_t written = 7;
      ASSERT_FALSE(Encode(source, std::span<uint8_t>(room), written, {.threads = threads}));
      ASSERT_EQ(written, expected.size());
      EXPECT_TRUE(Prefix(room, written) == expected);
      EXPECT_EQ(room.back(), 0xee) << "written past the bound";

      room.assign(expected.size(), 0);
      ASSERT_FALSE(Encode(source, std::span<uint8_t>(room), written, {.threads = threads}));
      EXPECT_TRUE(room == expected);
      for (size_t short_room : {expected.size() - 1, size_t{0}}) {
        room.assign(short_room, 0);
        const Error e = Encode(source, std::span<uint8_t>(room), written, {.threads = threads});
        EXPECT_EQ(e.kind, ErrorKind::kOutputTooSmall);
        EXPECT_EQ(e.value, expected.size());
        EXPECT_EQ(written, 0u);
      }
    }
  }
  EXPECT_EQ(EncodeBound(SIZE_MAX), SIZE_MAX);
  EXPECT_EQ(EncodeBound(SIZE_MAX / 8), SIZE_MAX);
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
