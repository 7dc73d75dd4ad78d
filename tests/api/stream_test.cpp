// SPDX-License-Identifier: MIT
// The stream decode and the decode into the caller's memory or sink give what
// the whole-buffer Decode gives: the same bytes, errors, values and offsets,
// for every corpus file and damaged copies of it, however the stream is cut
// into pieces (one byte included) and however little room each call gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "support/test_support.h"
#include "trelk/trelk_c.h"

using namespace trelk_test;

namespace {

// Checks the incremental decode, and the decode into memory or a sink, against the whole-buffer
// decode of the same bytes, which serves as the reference for good and damaged input alike. A case
// takes its squish file from Squishes or builds one, gets the expected Result from WholeBuffer,
// runs the bytes through InPieces or a direct call, and compares the two with ExpectSame or in
// place. A Result keeps the bytes handed over before an error, so partial output is compared too.
// Streams and decoders are reused between cases on purpose, so state left by an earlier failure
// would show up as a mismatch.
struct Result {
  Error error;
  Bytes bytes;
};

Result WholeBuffer(const Bytes& squish, const DecodeOptions& options) {
  Result r;
  r.error = Decode(squish, r.bytes, options);
  return r;
}

// Sizes from 1 to about `most`, small ones as often as large ones.
size_t SomeSize(std::mt19937& rng, size_t most) {
  // The exponent is drawn uniformly, not the size: for a `most` of 2^21 it runs from 0 to 21, so
  // nearly half the draws fall below 1 KiB.
  const double bits = std::uniform_real_distribution<double>(0, std::log2(static_cast<double>(most)))(rng);
  return static_cast<size_t>(std::exp2(bits));
}

// `user` must point to a Bytes. It accepts every call, so a kDestWrite error cannot come from this
// sink.
bool Append(void* user, const uint8_t* bytes, size_t n) {
  auto& to = *static_cast<Bytes*>(user);
  to.insert(to.end(), bytes, bytes + n);
  return true;
}

// Feeds `squish` to `stream` in pieces of random sizes (or all of `fixed`
// bytes), with the sink or with rooms of random sizes.
Result InPieces(DecodeStream& stream, const Bytes& squish, std::mt19937& rng, const DecodeOptions& options,
                bool sink, size_t fixed = 0) {
  // A failure stays in the stream until it is reset, so without this one damaged case would fail
  // the cases after it.
  stream.Reset(options);
  Result r;
  const Sink to{&r.bytes, Append};
  // Static, so its 512 KiB are allocated once; its contents carry over between calls, but only the
  // first `written` bytes are ever read back.
  static Bytes room(size_t{1} << 19); // each call is given some of it
  size_t at = 0;
  do {
    // Without `fixed`, one piece in four is a single byte and the rest come from SomeSize. The
    // minimum keeps the piece within what is left; for an empty squish it gives 0, and the body
    // still runs once with `last` set.
    const size_t n =
        std::min(fixed != 0 ? fixed : rng() % 4 == 0 ? 1 : SomeSize(rng, size_t{1} << 21), squish.size() - at);
    const bool last = at + n == squish.size();
    const std::span<const uint8_t> in(squish.data() + at, n);
    at += n;
    if (sink) {
      if ((r.error = stream.Decode(in, last, to))) return r;
      continue;
    }
    StreamBuffers b;
    b.in = in;
    // One piece may need many calls: `b.read` carries on through the piece, while `written` starts
    // again at 0 because each call fills `room` from its start.
    for (;;) {
      b.out = std::span<uint8_t>(room.data(), SomeSize(rng, room.size()));
      b.written = 0;
      const size_t readBefore = b.read;
      r.error = stream.Decode(b, last);
      // Copied before the error is looked at, since a failing call may also have written bytes
      // that the whole-buffer decode hands over.
      r.bytes.insert(r.bytes.end(), room.begin(), room.begin() + static_cast<long>(b.written));
      if (r.error) return r;
      const bool roomLeft = b.written < b.out.size();
      // A full room may mean that more output is waiting, so having read the whole piece is not
      // enough. If 1000 bytes of room took 1000, another call is made; if it writes 0, this line
      // ends the loop, which is why it must come before the progress check below.
      if (b.read == n && roomLeft && (!last || stream.Done())) break;
      if (b.read == readBefore && b.written == 0) {
        // `at` has already moved past the piece, so it is taken back: with `at` 5000, `n` 1000 and
        // 200 bytes read, the offset is 4200.
        ADD_FAILURE() << "no progress at byte " << at - n + b.read;
        return r;
      }
    }
  } while (at < squish.size());
  if (squish.empty() && !sink) {
    StreamBuffers b;
    r.error = stream.Decode(b, true);
  } else if (squish.empty()) {
    r.error = stream.Decode({}, true, to);
  }
  if (!r.error) {
    EXPECT_TRUE(stream.Done());
  }
  return r;
}

void ExpectSame(const Result& got, const Result& want, const std::string& what) {
  EXPECT_EQ(got.error.kind, want.error.kind) << what;
  EXPECT_EQ(got.error.value, want.error.value) << what;
  EXPECT_EQ(got.bytes.size(), want.bytes.size()) << what;
  // A plain comparison in EXPECT_TRUE, so that a mismatch doesn't print the buffers; the size
  // check above gives the first hint.
  EXPECT_TRUE(got.bytes == want.bytes) << what;
}

// The squish file of each corpus file (or its stand-ins) and of edge cases,
// and damaged copies: cut in the header, in a chunk, at random; bytes changed
// in the header and in the chunks.
std::vector<std::pair<std::string, Bytes>> Squishes() {
  std::vector<std::pair<std::string, Bytes>> sources = {
      {"empty", {}}, {"one byte", {'a'}}, {"high bytes", Concat({RepeatedText(1 << 20), HighBytes(3 * kBlockBytes, 1)})}};
  for (const char* name : {"alice29.txt", "fireworks.jpeg", "geo.protodata", "html", "kppkn.gtb",
                                  "paper-100k.pdf", "asyoulik.txt"})
    sources.push_back({name, CorpusFile(name)});
  // A fixed seed, so the damage is the same on each run.
  std::mt19937 rng(7);
  std::vector<std::pair<std::string, Bytes>> squishes;
  for (const auto& [name, source] : sources) {
    Bytes squish;
    EXPECT_FALSE(Encode(source, squish));
    squishes.push_back({name, squish});
    const size_t n = squish.size();
    squishes.push_back({name + " cut in the header", Prefix(squish, 40)});
    squishes.push_back({name + " cut by one", Prefix(squish, n - 1)});
    // The length is 0 to n - 1, so this copy is always shorter than the whole and may be empty.
    squishes.push_back({name + " cut at random", Prefix(squish, rng() % n)});
    Bytes header = squish;
    // XOR with a nonzero value always changes the byte, within the first 2000 or the whole file if
    // that is shorter.
    header[rng() % std::min<size_t>(n, 2000)] ^= 0x11;
    squishes.push_back({name + " header changed", header});
    Bytes chunks = squish;
    // Hits the second half only: for n = 101, the places 50 to 99. A random byte may equal the old
    // one, which does no harm, as the expected result is decoded from the same copy.
    for (int i = 0; i < 5; ++i) chunks[n / 2 + rng() % (n / 2)] = static_cast<uint8_t>(rng());
    squishes.push_back({name + " chunks changed", chunks});
  }
  squishes.push_back({"garbage", RandomBytes(100000, 9)});
  return squishes;
}

TEST(DecodeStream, InPiecesGivesWhatDecodeGives) {
  std::mt19937 rng(1);
  DecodeStream stream; // reused for every case: a stream forgets the last
  for (const auto& [name, squish] : Squishes()) {
    const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = 1};
    const Result want = WholeBuffer(squish, options);
    ExpectSame(InPieces(stream, squish, rng, options, false), want, name + ", rooms");
    ExpectSame(InPieces(stream, squish, rng, options, true), want, name + ", sink");
    ExpectSame(InPieces(stream, squish, rng, options, false, 1), want, name + ", one byte at a time");
  }
}

// Large feeds go to the parallel run, which must give the one thread's
// bytes and failures wherever a feed ends and however full the room is.
TEST(DecodeStream, EachDecoderAndThreads) {
  std::mt19937 rng(2);
  const Bytes source = Concat({RepeatedText(3 << 20), HighBytes(5 * kBlockBytes, 3), RandomBytes(100000, 4)});
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const Bytes cut = Prefix(squish, squish.size() - 1000);
  Bytes changed = squish;
  // Three flips of the same bit can't all cancel out, even when they hit one byte, so at least one
  // byte differs. For 600 bytes they fall in 200 to 499.
  for (int i = 0; i < 3; ++i) changed[changed.size() / 3 + rng() % (changed.size() / 2)] ^= 0x40;
  DecodeStream stream;
  // The list type is spelled out because `squish` is not const and `cut` is, so their addresses
  // have different types and a bare list would not deduce.
  for (const Bytes* s : std::initializer_list<const Bytes*>{&squish, &cut, &changed})
    for (size_t feed : {size_t{1} << 20, size_t{400} << 10}) {
      const Result want = WholeBuffer(*s, {.decoder = DecoderKind::kFast, .threads = 1});
      for (unsigned threads : {2u, 7u}) {
        const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = threads};
        const std::string what = Format("%u threads, feeds of %zu", threads, feed);
        ExpectSame(InPieces(stream, *s, rng, options, false, feed), want, what + ", rooms");
        ExpectSame(InPieces(stream, *s, rng, options, true, feed), want, what + ", sink");
      }
    }
  for (const Bytes* s : std::initializer_list<const Bytes*>{&squish, &cut})
    for (DecoderKind kind : kDecoderKinds)
      for (unsigned threads : {1u, 4u}) {
        const DecodeOptions options{.decoder = kind, .threads = threads};
        // The reference uses the same decoder kind on one thread, so this loop compares feeding
        // and thread count, not one kind with another.
        const Result want = WholeBuffer(*s, {.decoder = kind, .threads = 1});
        const std::string what = Format("decoder %d, %u threads", static_cast<int>(kind), threads);
        ExpectSame(InPieces(stream, *s, rng, options, false), want, what + ", rooms");
        ExpectSame(InPieces(stream, *s, rng, options, true), want, what + ", sink");
      }
}

TEST(DecodeStream, AFailingSinkStopsIt) {
  Bytes squish;
  ASSERT_FALSE(Encode(RepeatedText(1 << 20), squish));
  struct Budget {
    int calls;
    Bytes got;
  } budget{3, {}};
  const Sink sink{&budget, [](void* user, const uint8_t* bytes, size_t n) {
                    auto& b = *static_cast<Budget*>(user);
                    // With a budget of 3, three calls are taken and the fourth sees 0, refuses and
                    // leaves -1. A later call would be accepted again, and its bytes, coming after
                    // a gap, would break the prefix check at the end.
                    if (b.calls-- == 0) return false;
                    b.got.insert(b.got.end(), bytes, bytes + n);
                    return true;
                  }};
  DecodeStream stream;
  EXPECT_EQ(stream.Decode(squish, true, sink).kind, ErrorKind::kDestWrite);
  EXPECT_EQ(stream.Decode({}, true, sink).kind, ErrorKind::kDestWrite) << "the failure stays";
  EXPECT_FALSE(stream.Done());
  Bytes all;
  ASSERT_FALSE(Decode(squish, all));
  EXPECT_TRUE(Prefix(all, budget.got.size()) == budget.got);
}

// Decode into the caller's memory: exactly the bytes, or, with too little
// room, the chunks that fit; the sink form hands over the same bytes.
TEST(DecodeInto, RoomAndSinkAsTheVector) {
  const Bytes source = Concat({RepeatedText(2 << 20), HighBytes(3 * kBlockBytes, 5)});
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const Bytes cut = Prefix(squish, squish.size() - 1);
  for (unsigned threads : {1u, 3u, 8u})
    for (const Bytes* s : std::initializer_list<const Bytes*>{&squish, &cut}) {
      const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = threads};
      const Result want = WholeBuffer(*s, options);
      SCOPED_TRACE(Format("%u threads, %s", threads, s == &cut ? "cut" : "whole"));
      Bytes room(source.size() + 100, 0xee);
      // A value that must be overwritten, so a call that left `written` alone would be noticed.
      size_t written = 99;
      const Error e = Decode(*s, room, written, options);
      EXPECT_EQ(e.kind, want.error.kind);
      EXPECT_EQ(e.value, want.error.value);
      // Fatal on mismatch, because the next line uses `written` as a length.
      ASSERT_EQ(written, want.bytes.size());
      EXPECT_TRUE(Prefix(room, written) == want.bytes);

      Result sunk;
      const Error se = Decode(*s, Sink{&sunk.bytes, Append}, options);
      EXPECT_EQ(se.kind, want.error.kind);
      EXPECT_TRUE(sunk.bytes == want.bytes);
    }
  Decoder decoder;
  for (size_t size : {source.size() - 1, source.size() / 2, size_t{1000}, size_t{0}}) {
    Bytes room(size);
    size_t written = 99;
    const Error e = decoder.Decode(squish, room, written, {.threads = 4});
    EXPECT_EQ(e.kind, ErrorKind::kOutputTooSmall) << size;
    EXPECT_EQ(e.value, written);
    EXPECT_LE(written, size);
    // Rests on a chunk decoding to at most kBlockBytes: with room for two and a half full blocks,
    // two are written and the gap is half a block.
    EXPECT_GE(written + kBlockBytes, size) << "every chunk that fits is written";
    EXPECT_TRUE(Prefix(room, written) == Prefix(source, written));
  }
  size_t written = 0;
  Bytes room(source.size());
  // Room of exactly the decoded size is enough, and the same decoder must succeed after the four
  // failures above.
  EXPECT_FALSE(decoder.Decode(squish, room, written, {.threads = 4}));
  EXPECT_TRUE(room == source);
}

TEST(CFace, DecodeIntoAndStream) {
  const Bytes source = RepeatedText(300000);
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  Bytes room(source.size());
  size_t written = 0;
  trelk_error e = trelk_decode_into(squish.data(), squish.size(), TRELK_DECODER_FAST, room.data(), room.size(), &written);
  EXPECT_EQ(e.kind, TRELK_ERROR_NONE);
  EXPECT_TRUE(room == source);
  e = trelk_decode_into(squish.data(), squish.size(), TRELK_DECODER_PORTABLE, room.data(), 100, &written);
  EXPECT_EQ(e.kind, TRELK_ERROR_OUTPUT_TOO_SMALL);
  // The first chunk doesn't fit in 100 bytes, so nothing is written and the value is 0.
  EXPECT_EQ(e.value, 0u);
  EXPECT_STREQ(trelk_error_text(e), ErrorText({ErrorKind::kOutputTooSmall}));

  trelk_dstream* stream = trelk_dstream_new(TRELK_DECODER_THREADED, 1);
  ASSERT_NE(stream, nullptr);
  Bytes back;
  uint8_t out[5000];
  for (size_t at = 0; at < squish.size();) {
    const size_t n = std::min<size_t>(777, squish.size() - at);
    trelk_dstream_buffers b = {squish.data() + at, n, 0, out, sizeof out, 0};
    do {
      // Only the output position is reset, as `out` is emptied after each call; `in_pos` must
      // carry on through the piece.
      b.out_pos = 0;
      e = trelk_dstream_decode(stream, &b, at + n == squish.size());
      ASSERT_EQ(e.kind, TRELK_ERROR_NONE);
      back.insert(back.end(), out, out + b.out_pos);
    } while (b.in_pos < n || b.out_pos == sizeof out);
    at += n;
  }
  EXPECT_TRUE(trelk_dstream_done(stream));
  EXPECT_TRUE(back == source);
  trelk_dstream_free(stream);
  trelk_dstream_free(nullptr);
}

} // namespace
