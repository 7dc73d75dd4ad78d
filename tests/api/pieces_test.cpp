// SPDX-License-Identifier: MIT
// Encoding from pieces in two passes: whatever the cut, the bytes are
// Encode's of the concatenation, in C++ and through the C face, and a
// packing pass that differs from the count in length, or calls out of order,
// fail instead of writing a wrong file.
#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"
#include "trelk/trelk_c.h"

using namespace trelk_test;

namespace {

using Cut = std::vector<size_t>; // piece sizes, summing to the source's

// Runs both passes over the same cut: Count for the pieces, then Header, Pack for the same pieces
// again, and Finish. Header, Pack and Finish share one `squish`, so each must add to its end and
// leave the earlier bytes alone. The checks are EXPECT because a function that returns a value
// can't use ASSERT.
Bytes EncodeInPieces(const Bytes& source, const Cut& cut, const trelk::EncodeOptions& options = {}) {
  trelk::PieceEncoder encoder(options);
  size_t at = 0;
  for (size_t n : cut) {
    EXPECT_FALSE(encoder.Count(std::span(source).subspan(at, n)));
    at += n;
  }
  Bytes squish;
  EXPECT_FALSE(encoder.Header(squish));
  at = 0;
  for (size_t n : cut) {
    EXPECT_FALSE(encoder.Pack(std::span(source).subspan(at, n), squish));
    at += n;
  }
  EXPECT_FALSE(encoder.Finish(squish));
  return squish;
}

// Pieces of 1 byte, of a few bytes, across and exactly at the 16 KiB block
// boundaries, and longer than a block, drawn at random.
Cut RandomCut(size_t total, uint32_t draw) {
  // Seeded with `draw`, so a failing draw named in a test message gives the same cut again.
  std::mt19937 random(draw);
  const size_t sizes[] = {1, 1, 2, 7, kBlockBytes - 1, kBlockBytes, kBlockBytes + 1, 3 * kBlockBytes + 5};
  Cut cut;
  for (size_t at = 0; at < total;) {
    // One piece in three has a length from 0 to 39999; the others come from the table, where 1
    // stands twice and so turns up in two of eight picks.
    size_t n = random() % 3 == 0 ? random() % 40000 : sizes[random() % std::size(sizes)];
    // Clamping to what is left makes the sizes sum to `total`, which the subspan calls in
    // EncodeInPieces rely on. A total of 0 gives an empty cut, so Header then follows no Count at
    // all.
    n = std::min(n, total - at);
    cut.push_back(n); // empty pieces included
    at += n;
  }
  return cut;
}

TEST(PieceEncoder, AnyCutGivesEncodeOfTheWhole) {
  Bytes rareBlocks = RepeatedText(200000);
  const Bytes high = HighBytes(2 * kBlockBytes, 3); // blocks split into several chunks
  // With blocks of 16384 bytes, offset 50000 lies 848 bytes into block 3, and the two blocks'
  // worth of high bytes ends 848 bytes into block 5. Blocks 3 and 5 thus mix text with high bytes,
  // and block 4 is replaced whole.
  std::copy(high.begin(), high.end(), BytesAt(rareBlocks, 50000));
  std::vector<std::pair<std::string, Bytes>> sources = {
      {"empty", {}},
      {"one byte", {42}},
      {"one block", RandomBytes(kBlockBytes, 1)},
      {"two blocks and a byte", RandomBytes(2 * kBlockBytes + 1, 2)},
      {"text with blocks of rare bytes", rareBlocks},
  };
  for (const std::string& name : CorpusFiles()) {
    // The five sources above plus at most three corpus files, which bounds the time spent on the
    // byte-by-byte cut.
    if (sources.size() == 8) break;
    sources.emplace_back(name, CorpusFile(name));
  }
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    Bytes whole;
    ASSERT_FALSE(Encode(source, whole));
    EXPECT_TRUE(EncodeInPieces(source, {source.size()}) == whole) << "one piece";
    for (uint32_t draw = 1; draw <= 3; ++draw)
      EXPECT_TRUE(EncodeInPieces(source, RandomCut(source.size(), draw)) == whole) << "draw " << draw;
    // The parentheses matter: Cut(n, 1) is n pieces of one byte, where braces would make two
    // pieces, n and 1.
    EXPECT_TRUE(EncodeInPieces(source, Cut(source.size(), 1)) == whole) << "bytes one at a time";
  }
}

TEST(PieceEncoder, LongPiecesOnThreadsGiveTheOneThreadBytes) {
  const Bytes source = Concat({RepeatedText(9 << 20), RandomBytes(12345, 5)});
  Bytes whole;
  ASSERT_FALSE(Encode(source, whole, {.threads = 1}));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    EXPECT_TRUE(EncodeInPieces(source, {source.size()}, {.threads = threads}) == whole);
    // The 3-byte piece makes the long second one start off a block boundary. The two together end
    // at exactly 5 MiB, so the third piece starts on a boundary again.
    EXPECT_TRUE(EncodeInPieces(source, {3, (5 << 20) - 3, source.size() - (5 << 20)}, {.threads = threads}) ==
                whole);
  }
}

// Each case gets an encoder that has counted the whole source and written its header, then breaks
// the agreement in its own way. `value` is the length the error must carry: for the 49152-byte
// source 49151 when a byte is missing, 49153 when one is too many, and the counted 49152 for a
// late Count.
TEST(PieceEncoder, PassesThatDisagreeFail) {
  const Bytes source = RandomBytes(3 * kBlockBytes, 6);
  const std::span<const uint8_t> all(source);
  struct Case {
    const char* name;
    std::function<trelk::Error(trelk::PieceEncoder&, Bytes&)> run;
    uint64_t value;
  };
  const Case cases[] = {
      {"fewer bytes packed", [&](trelk::PieceEncoder& p, Bytes& out) {
         (void)p.Pack(all.first(source.size() - 1), out);
         // Too few bytes can't be told from a pass still under way, so the shortage shows at
         // Finish.
         return p.Finish(out);
       }, source.size() - 1},
      {"more bytes packed", [&](trelk::PieceEncoder& p, Bytes& out) {
         (void)p.Pack(all, out);
         // An excess is known at once, so the Pack that goes past the count reports it, without
         // waiting for Finish.
         return p.Pack(all.first(1), out);
       }, source.size() + 1},
      {"count after the header", [&](trelk::PieceEncoder& p, Bytes&) { return p.Count(all); }, source.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    trelk::PieceEncoder encoder;
    ASSERT_FALSE(encoder.Count(all));
    Bytes out;
    ASSERT_FALSE(encoder.Header(out));
    const trelk::Error e = c.run(encoder, out);
    EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceChanged);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(encoder.Finish(out).kind, trelk::ErrorKind::kSourceChanged) << "a failed source stays failed";
    // Reset starts a new source in the same object.
    encoder.Reset();
    Bytes again, whole;
    ASSERT_FALSE(Encode(source, whole));
    ASSERT_FALSE(encoder.Count(all));
    ASSERT_FALSE(encoder.Header(again));
    ASSERT_FALSE(encoder.Pack(all, again));
    ASSERT_FALSE(encoder.Finish(again));
    EXPECT_TRUE(again == whole);
  }
  trelk::PieceEncoder early;
  Bytes out;
  // Nothing was counted here either, so the refusal must come from the order of the calls.
  EXPECT_EQ(early.Pack(all, out).kind, trelk::ErrorKind::kSourceChanged) << "packing before the header";
}

// The same two passes through the C calls. Output comes back as a pointer and a size, which the
// test copies into `squish` before it makes the next call on the object.
TEST(PieceEncoder, CFaceGivesTheSameBytes) {
  const Bytes source = Concat({RepeatedText(3 * kBlockBytes + 100), RandomBytes(5000, 7)});
  const Cut cut = RandomCut(source.size(), 9);
  Bytes whole;
  ASSERT_FALSE(Encode(source, whole));
  trelk_pieces* p = trelk_pieces_new(0);
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 2; ++round) { // finish readies the object for the next source
    size_t at = 0;
    for (size_t n : cut) {
      ASSERT_EQ(trelk_pieces_count(p, source.data() + at, n).kind, TRELK_ERROR_NONE);
      at += n;
    }
    Bytes squish;
    const void* out;
    size_t size;
    ASSERT_EQ(trelk_pieces_header(p, &out, &size).kind, TRELK_ERROR_NONE);
    squish.insert(squish.end(), static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    at = 0;
    for (size_t n : cut) {
      ASSERT_EQ(trelk_pieces_pack(p, source.data() + at, n, &out, &size).kind, TRELK_ERROR_NONE);
      squish.insert(squish.end(), static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
      at += n;
    }
    ASSERT_EQ(trelk_pieces_finish(p, &out, &size).kind, TRELK_ERROR_NONE);
    squish.insert(squish.end(), static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + size);
    EXPECT_TRUE(squish == whole);
  }
  const void* out;
  size_t size;
  // The second round's finish left the object waiting for a new source, so another finish has no
  // header before it. It must fail and still set `size`, which held the last output's length.
  EXPECT_EQ(trelk_pieces_finish(p, &out, &size).kind, TRELK_ERROR_SOURCE_CHANGED) << "finish before the header";
  EXPECT_EQ(size, 0u);
  trelk_pieces_free(p);
  trelk_pieces_free(nullptr);
}

} // namespace
