// SPDX-License-Identifier: MIT
// A Decoder kept for many buffers gives what a fresh decode gives, whatever
// came before it (other codes, other decoders, failures); and the C face
// round-trips and fails as the C++ calls do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/test_support.h"
#include "trelk/trelk_c.h"

using namespace trelk_test;

namespace {

Bytes Squish(const Bytes& source) {
  Bytes squish;
  EXPECT_FALSE(Encode(source, squish));
  return squish;
}

// Sources whose codes differ, but for two in a row.
std::vector<Bytes> Sources() {
  Bytes text;
  for (int i = 0; i < 50000; ++i) text.push_back(static_cast<uint8_t>("etaoin shrdlu"[i % 13]));
  Bytes rare(3 * kBlockBytes + 17, 'e');
  for (size_t i = 0; i < 300; ++i) rare[kBlockBytes + i] = static_cast<uint8_t>(0x80 + i % 100);
  // The text backwards has the same counts, so the same header: a decoder
  // that keeps its tables for it must still decode the other chunks.
  const Bytes backwards(text.rbegin(), text.rend());
  return {text, backwards, {}, RandomBytes(kBlockBytes, 3), rare, Bytes(1, 'z')};
}

TEST(Decoder, ReusedForOtherBuffersAndDecoders) {
  const std::vector<Bytes> sources = Sources();
  std::vector<Bytes> squishes;
  for (const Bytes& s : sources) squishes.push_back(Squish(s));
  Decoder decoder;
  Bytes out;
  for (int round = 0; round < 2; ++round)
    for (size_t i = 0; i < sources.size(); ++i)
      for (DecoderKind kind : kDecoderKinds) {
        SCOPED_TRACE("source " + std::to_string(i) + ", decoder " + std::to_string(static_cast<int>(kind)));
        ASSERT_FALSE(decoder.Decode(squishes[i], out, DecodeWith(kind)));
        EXPECT_TRUE(out == sources[i]);
      }
}

TEST(Decoder, AFailureLeavesNothingForTheNextDecode) {
  const Bytes source = RandomBytes(3 * kBlockBytes, 8);
  const Bytes squish = Squish(source);
  const Bytes cut(squish.begin(), squish.end() - 1);
  // Each failure stops the header reader or the run at another place, some
  // with input still in the stream's buffer.
  const std::vector<Bytes> failing = {{'x'}, {'2', '5', '7', '\n', ' ', '(', '3'}, {'-'}, cut,
                                      Bytes(squish.begin(), squish.begin() + 200)};
  Decoder decoder;
  for (DecoderKind kind : kDecoderKinds)
    for (const Bytes& bad : failing) {
      Bytes out;
      const Error e = decoder.Decode(bad, out, DecodeWith(kind));
      EXPECT_TRUE(e);
      Error fresh = Decode(bad, out, DecodeWith(kind));
      EXPECT_EQ(e.kind, fresh.kind);
      EXPECT_EQ(e.value, fresh.value);
      ASSERT_FALSE(decoder.Decode(squish, out, DecodeWith(kind)));
      EXPECT_TRUE(out == source);
    }
}

TEST(Decoder, MovedKeepsWorking) {
  const Bytes source = RandomBytes(20000, 4);
  const Bytes squish = Squish(source);
  Decoder first;
  Bytes out;
  ASSERT_FALSE(first.Decode(squish, out));
  Decoder second(std::move(first));
  ASSERT_FALSE(second.Decode(squish, out));
  EXPECT_TRUE(out == source);
  first = std::move(second); // and back; the moved-from one starts afresh
  ASSERT_FALSE(second.Decode(squish, out));
  EXPECT_TRUE(out == source);
  ASSERT_FALSE(first.Decode(squish, out));
  EXPECT_TRUE(out == source);
}

TEST(Decoder, Version) {
  const std::string expected = std::to_string(TRELK_VERSION_MAJOR) + "." + std::to_string(TRELK_VERSION_MINOR) +
                               "." + std::to_string(TRELK_VERSION_PATCH);
  EXPECT_EQ(Version(), expected);
  EXPECT_STREQ(trelk_version(), Version());
}

TEST(CFace, RoundTripWithEachDecoder) {
  for (const Bytes& source : Sources()) {
    void* squish = nullptr;
    size_t squishSize = 0;
    trelk_error e = trelk_encode(source.data(), source.size(), &squish, &squishSize);
    ASSERT_EQ(e.kind, TRELK_ERROR_NONE);
    ASSERT_NE(squish, nullptr);
    const Bytes cxx = Squish(source);
    EXPECT_TRUE(Bytes(static_cast<uint8_t*>(squish), static_cast<uint8_t*>(squish) + squishSize) == cxx);
    for (int decoder : {TRELK_DECODER_THREADED, TRELK_DECODER_PORTABLE, TRELK_DECODER_FAST}) {
      void* back = nullptr;
      size_t backSize = 0;
      e = trelk_decode(squish, squishSize, decoder, &back, &backSize);
      ASSERT_EQ(e.kind, TRELK_ERROR_NONE) << trelk_error_text(e);
      ASSERT_NE(back, nullptr);
      EXPECT_TRUE(Bytes(static_cast<uint8_t*>(back), static_cast<uint8_t*>(back) + backSize) == source);
      trelk_free(back);
    }
    trelk_free(squish);
  }
  void* out = nullptr;
  size_t outSize = 0;
  ASSERT_EQ(trelk_encode(nullptr, 0, &out, &outSize).kind, TRELK_ERROR_NONE);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outSize), Squish({}));
  trelk_free(out);
  trelk_free(nullptr);
}

TEST(CFace, FailuresAsTheCxxCalls) {
  const Bytes squish = Squish(RandomBytes(3 * kBlockBytes, 6));
  const Bytes cut(squish.begin(), squish.end() - 1);
  Bytes partial;
  const Error expected = Decode(cut, partial);
  ASSERT_EQ(expected.kind, ErrorKind::kDamaged);
  const struct {
    Bytes bytes;
    int decoder;
    trelk_error error;
  } cases[] = {
      {cut, TRELK_DECODER_FAST, {TRELK_ERROR_DAMAGED, expected.value, 0}},
      {{}, TRELK_DECODER_PORTABLE, {TRELK_ERROR_HEADER_READ, 1, 0}}, // value: the header line where reading stopped
      {{'x', '\n'}, TRELK_DECODER_THREADED, {TRELK_ERROR_HEADER_READ, 1, 0}},
      // An unknown decoder: value 3, the decoder's place in the call.
      {squish, 3, {TRELK_ERROR_INVALID_ARGUMENT, 3, 0}},
      {squish, -1, {TRELK_ERROR_INVALID_ARGUMENT, 3, 0}},
  };
  for (const auto& c : cases) {
    void* out = &partial; // overwritten
    size_t outSize = 99;
    const trelk_error e = trelk_decode(c.bytes.data(), c.bytes.size(), c.decoder, &out, &outSize);
    EXPECT_EQ(e.kind, c.error.kind);
    EXPECT_EQ(e.value, c.error.value);
    EXPECT_EQ(e.os_error, 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(outSize, 0u);
    EXPECT_STREQ(trelk_error_text(e), ErrorText({static_cast<ErrorKind>(c.error.kind), c.error.value}));
  }
}

} // namespace
