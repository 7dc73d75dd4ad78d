// SPDX-License-Identifier: MIT
// The C face beyond the one-shot calls: the stream's positions wherever they
// start, encode into the caller's memory within trelk_encode_bound, the
// contexts that keep their threads (against the one-thread bytes; this file
// also runs under ThreadSanitizer), and the arguments every call refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "support/test_support.h"
#include "trelk/trelk_c.h"

using namespace trelk_test;

namespace {

// Takes over a buffer the library handed out: the bytes are copied before trelk_free, so the
// caller must not touch or free the pointer afterwards. Freeing it here, before any comparison,
// means a failed expectation leaks nothing.
Bytes Owned(void* buffer, size_t n) {
  Bytes bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + n);
  trelk_free(buffer);
  return bytes;
}

// Bytes land at out + out_pos and are taken from in + in_pos, wherever the
// caller starts them, and both positions end past what moved: fed in pieces
// into one output, each call going on where the last stopped.
TEST(CFace, StreamPositionsStartWhereTheCallerSays) {
  const Bytes source = RepeatedText(100000);
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const struct {
    // A piece of squish.size() feeds the whole file in one call; 1000 and 333 take as many calls
    // as the file needs, so the positions also have to carry over from call to call.
    size_t inStart, outStart, piece;
  } cases[] = {{0, 16, squish.size()}, {16, 0, squish.size()}, {5, 16, 1000}, {16, 16, 333}};
  for (const auto& c : cases) {
    SCOPED_TRACE("in from " + std::to_string(c.inStart) + ", out from " + std::to_string(c.outStart) +
                 ", pieces of " + std::to_string(c.piece));
    Bytes in(c.inStart, 0xa5);
    in.insert(in.end(), squish.begin(), squish.end());
    // The 8 spare bytes past the source keep the output from ever being full, so a call has no
    // reason to leave input behind. The 0x5a filler makes a write ahead of out_pos visible.
    Bytes out(c.outStart + source.size() + 8, 0x5a);
    trelk_dstream* stream = trelk_dstream_new(TRELK_DECODER_FAST, 1);
    ASSERT_NE(stream, nullptr);
    // in_size starts equal to in_pos, so nothing is on offer until the loop raises it.
    trelk_dstream_buffers b = {in.data(), c.inStart, c.inStart, out.data(), out.size(), c.outStart};
    while (b.in_size < in.size()) {
      // in_size is an end position in the buffer, not the length of a piece. With a start of 5 and
      // pieces of 1000 it goes to 1005, then 2005, and the min stops it at the end of the input.
      // Only the call that reaches that end passes the last-input flag.
      b.in_size = std::min(in.size(), b.in_size + c.piece);
      ASSERT_EQ(trelk_dstream_decode(stream, &b, b.in_size == in.size()).kind, TRELK_ERROR_NONE);
      ASSERT_EQ(b.in_pos, b.in_size) << "input left untaken with room to spare";
    }
    EXPECT_TRUE(trelk_dstream_done(stream));
    EXPECT_EQ(b.out_pos, c.outStart + source.size());
    EXPECT_TRUE(Prefix(out, c.outStart) == Bytes(c.outStart, 0x5a)) << "bytes before out_pos changed";
    EXPECT_TRUE(Bytes(BytesAt(out, c.outStart), BytesAt(out, c.outStart + source.size())) == source);
    trelk_dstream_free(stream);
  }
}

// Takes the one-shot trelk_encode's bytes as the reference, then encodes the same source into
// memory of exactly the bound's size and into memory one byte too small.
TEST(CFace, EncodeIntoWithinTheBound) {
  // The empty source matters for more than its size: an empty vector's data() may be null, and
  // with size 0 that has to be accepted, while a null source with size 5 is refused further down.
  for (const Bytes& source : {Bytes{}, RepeatedText(200000), HighBytes(3 * kBlockBytes, 4)}) {
    void* squish = nullptr;
    size_t squishSize = 0;
    ASSERT_EQ(trelk_encode(source.data(), source.size(), &squish, &squishSize).kind, TRELK_ERROR_NONE);
    const Bytes expected = Owned(squish, squishSize);
    ASSERT_EQ(trelk_encode_bound(source.size()), EncodeBound(source.size()));
    Bytes room(trelk_encode_bound(source.size()));
    size_t written = 0;
    ASSERT_EQ(trelk_encode_into(source.data(), source.size(), room.data(), room.size(), &written).kind,
              TRELK_ERROR_NONE);
    EXPECT_TRUE(Prefix(room, written) == expected);
    // One byte short of the need. The error's value is the full size required, so a caller can
    // allocate that and try again, and written has to drop to 0 from the size the successful call
    // above left in it. The subtraction relies on even an empty source giving a squish of at least
    // one byte; otherwise it would wrap.
    const trelk_error e = trelk_encode_into(source.data(), source.size(), room.data(), expected.size() - 1, &written);
    EXPECT_EQ(e.kind, TRELK_ERROR_OUTPUT_TOO_SMALL);
    EXPECT_EQ(e.value, expected.size());
    EXPECT_EQ(written, 0u);
  }
}

// Each context, reused across thread counts and decoders, gives the bytes
// of the one-shot calls on one thread, keeps its threads between calls and
// ends them when freed.
TEST(CFace, ContextsKeepTheirThreads) {
  Bytes source = RepeatedText(5 * (size_t{2} << 20) + 77); // five pieces of 2 MiB for the threads
  // Every 5003rd byte becomes the low 8 bits of its offset divided by 1024: offset 5003 gets 4,
  // offset 10006 gets 9. As 5003 does not divide 2 MiB, the changed bytes fall at different
  // offsets within each piece.
  for (size_t i = 0; i < source.size(); i += 5003) source[i] = static_cast<uint8_t>(i >> 10);
  Bytes expected;
  ASSERT_FALSE(Encode(source, expected, {.threads = 1}));
  // Has to be read before the contexts exist: it is the baseline both for threads being kept and
  // for threads being gone after the frees.
  const size_t before = ThreadsAtRest();
  trelk_encoder_ctx* encoder = trelk_encoder_new();
  trelk_decoder_ctx* decoder = trelk_decoder_new();
  ASSERT_NE(encoder, nullptr);
  ASSERT_NE(decoder, nullptr);
  // 0 stands for not measured yet; the first round fills it in.
  size_t kept = 0;
  // The order matters. The first round with 4 sets the thread count to compare with, the round
  // with 1 must not end those threads, and the second round with 4 must use them again instead of
  // adding more.
  for (unsigned threads : {4u, 1u, 4u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    void* out = nullptr;
    size_t outSize = 0;
    ASSERT_EQ(trelk_encoder_encode(encoder, source.data(), source.size(), threads, &out, &outSize).kind,
              TRELK_ERROR_NONE);
    EXPECT_TRUE(Owned(out, outSize) == expected);
    // Exactly the size needed, with no spare byte: an exact fit has to succeed.
    Bytes room(expected.size());
    size_t written = 0;
    ASSERT_EQ(trelk_encoder_encode_into(encoder, source.data(), source.size(), threads, room.data(), room.size(),
                                        &written).kind,
              TRELK_ERROR_NONE);
    EXPECT_TRUE(room == expected);
    // The other decoders run on one thread: once is enough for them.
    for (int kind : {TRELK_DECODER_FAST, TRELK_DECODER_THREADED, TRELK_DECODER_PORTABLE}) {
      if (kind != TRELK_DECODER_FAST && threads != 1) continue;
      ASSERT_EQ(trelk_decoder_decode(decoder, expected.data(), expected.size(), kind, threads, &out, &outSize).kind,
                TRELK_ERROR_NONE);
      EXPECT_TRUE(Owned(out, outSize) == source);
      Bytes back(source.size());
      ASSERT_EQ(trelk_decoder_decode_into(decoder, expected.data(), expected.size(), kind, threads, back.data(),
                                          back.size(), &written).kind,
                TRELK_ERROR_NONE);
      EXPECT_EQ(written, source.size());
      EXPECT_TRUE(back == source);
    }
    // Read after both contexts have worked in this round, so the count includes the threads of the
    // encoder and of the decoder.
    if (kept == 0) kept = ThreadsNow();
    EXPECT_EQ(ThreadsNow(), kept) << "threads started or ended between calls";
  }
  // Without this the equality in the loop would also hold for contexts that never kept a thread.
  EXPECT_GT(kept, before) << "the contexts kept no thread";
  // Too little room, through the contexts.
  size_t written = 0;
  // Far too small for either direction, and asked for with 4 threads, so the refusal comes from
  // contexts that already hold threads.
  Bytes room(100);
  trelk_error e = trelk_decoder_decode_into(decoder, expected.data(), expected.size(), TRELK_DECODER_FAST, 4,
                                            room.data(), room.size(), &written);
  EXPECT_EQ(e.kind, TRELK_ERROR_OUTPUT_TOO_SMALL);
  e = trelk_encoder_encode_into(encoder, source.data(), source.size(), 4, room.data(), room.size(), &written);
  EXPECT_EQ(e.kind, TRELK_ERROR_OUTPUT_TOO_SMALL);
  EXPECT_EQ(e.value, expected.size());
  trelk_encoder_free(encoder);
  trelk_decoder_free(decoder);
  // Freeing null must do nothing, as with free().
  trelk_encoder_free(nullptr);
  trelk_decoder_free(nullptr);
  // Only meaningful once both contexts are freed, since either one may still hold threads until
  // then.
  EXPECT_EQ(ThreadsOnceDownTo(before), before) << "threads outlived their contexts";
}

// A null pointer a call needs, an unknown decoder, a position past its
// buffer: TRELK_ERROR_INVALID_ARGUMENT, value the argument's place, and the
// call touches nothing.
TEST(CFace, ArgumentsTheCallsDoNotTake) {
  Bytes squish;
  ASSERT_FALSE(Encode(RepeatedText(1000), squish));
  const uint8_t* s = squish.data();
  const size_t n = squish.size();
  // Smaller than the 1000 bytes the squish decodes to, so the stream calls further down that
  // succeed do so with output still to come: a full output buffer is no error for a stream.
  uint8_t room[64];
  void* out = nullptr;
  size_t size = 0, written = 0;
  // The pieces calls hand out const pointers that this test never frees, unlike the buffers that
  // go through Owned.
  const void* lent = nullptr;
  trelk_encoder_ctx* encoder = trelk_encoder_new();
  trelk_decoder_ctx* decoder = trelk_decoder_new();
  trelk_pieces* pieces = trelk_pieces_new(1);
  trelk_dstream* stream = trelk_dstream_new(TRELK_DECODER_FAST, 1);
  // The constructor still returns a context for decoder 9; the refusal shows up at the first
  // decode, with place 1, the decoder's place in trelk_dstream_new.
  trelk_dstream* unknown = trelk_dstream_new(9, 1); // a context, failing
  ASSERT_TRUE(encoder && decoder && pieces && stream && unknown);
  // One past the end in each direction: in_pos is n + 1 of n, out_pos is 65 of 64. Both report
  // place 2, because the position belongs to the buffers argument.
  trelk_dstream_buffers past = {s, n, n + 1, room, sizeof room, 0};
  trelk_dstream_buffers pastOut = {s, n, 0, room, sizeof room, sizeof room + 1};
  trelk_dstream_buffers fine = {s, n, 0, room, sizeof room, 0};
  const struct {
    const char* call;
    // Counted from 1 in the call's own parameter list, so a context shifts the rest: src is 1 in
    // trelk_encode but 2 in trelk_encoder_encode.
    uint64_t place;
    std::function<trelk_error()> run;
  } cases[] = {
      {"encode: src", 1, [&] { return trelk_encode(nullptr, 5, &out, &size); }},
      {"encode: out", 3, [&] { return trelk_encode(s, n, nullptr, &size); }},
      {"encode: out_size", 4, [&] { return trelk_encode(s, n, &out, nullptr); }},
      {"decode: squish", 1, [&] { return trelk_decode(nullptr, n, TRELK_DECODER_FAST, &out, &size); }},
      {"decode: decoder", 3, [&] { return trelk_decode(s, n, 3, &out, &size); }},
      {"decode: out", 4, [&] { return trelk_decode(s, n, TRELK_DECODER_FAST, nullptr, &size); }},
      {"encode_into: out", 3, [&] { return trelk_encode_into(s, n, nullptr, 10, &written); }},
      {"encode_into: written", 5, [&] { return trelk_encode_into(s, n, room, sizeof room, nullptr); }},
      {"decode_into: decoder", 3, [&] { return trelk_decode_into(s, n, -1, room, sizeof room, &written); }},
      {"decode_into: written", 6, [&] { return trelk_decode_into(s, n, 0, room, sizeof room, nullptr); }},
      {"encoder_encode: context", 1, [&] { return trelk_encoder_encode(nullptr, s, n, 1, &out, &size); }},
      {"encoder_encode: src", 2, [&] { return trelk_encoder_encode(encoder, nullptr, n, 1, &out, &size); }},
      {"encoder_encode: out_size", 6, [&] { return trelk_encoder_encode(encoder, s, n, 1, &out, nullptr); }},
      {"encoder_encode_into: out", 5,
       [&] { return trelk_encoder_encode_into(encoder, s, n, 1, nullptr, 1, &written); }},
      {"decoder_decode: context", 1, [&] { return trelk_decoder_decode(nullptr, s, n, 0, 1, &out, &size); }},
      {"decoder_decode: decoder", 4, [&] { return trelk_decoder_decode(decoder, s, n, 7, 1, &out, &size); }},
      {"decoder_decode: out", 6, [&] { return trelk_decoder_decode(decoder, s, n, 0, 1, nullptr, &size); }},
      {"decoder_decode_into: written", 8,
       [&] { return trelk_decoder_decode_into(decoder, s, n, 0, 1, room, sizeof room, nullptr); }},
      {"dstream_decode: context", 1, [&] { return trelk_dstream_decode(nullptr, &fine, 0); }},
      {"dstream_decode: buffers", 2, [&] { return trelk_dstream_decode(stream, nullptr, 0); }},
      {"dstream_decode: in_pos", 2, [&] { return trelk_dstream_decode(stream, &past, 0); }},
      {"dstream_decode: out_pos", 2, [&] { return trelk_dstream_decode(stream, &pastOut, 0); }},
      {"dstream_new: decoder", 1, [&] { return trelk_dstream_decode(unknown, &fine, 1); }},
      {"pieces_count: context", 1, [&] { return trelk_pieces_count(nullptr, s, n); }},
      {"pieces_count: piece", 2, [&] { return trelk_pieces_count(pieces, nullptr, n); }},
      {"pieces_header: out", 2, [&] { return trelk_pieces_header(pieces, nullptr, &size); }},
      {"pieces_pack: out_size", 5, [&] { return trelk_pieces_pack(pieces, s, n, &lent, nullptr); }},
      {"pieces_finish: context", 1, [&] { return trelk_pieces_finish(nullptr, &lent, &size); }},
  };
  // The cases share the same contexts and buffers, so a refusal that changed any of them could
  // upset a later case or the checks after the loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const trelk_error e = c.run();
    EXPECT_EQ(e.kind, TRELK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(e.value, c.place);
    EXPECT_STREQ(trelk_error_text(e), ErrorText({ErrorKind::kInvalidArgument}));
  }
  // The bad positions stay as the caller set them, neither clamped nor reset.
  EXPECT_EQ(past.in_pos, n + 1);
  EXPECT_EQ(pastOut.out_pos, sizeof room + 1);
  // The context still works after every refusal; a reset names its place too.
  ASSERT_EQ(trelk_dstream_decode(stream, &fine, 1).kind, TRELK_ERROR_NONE);
  trelk_dstream_reset(unknown, 42, 1);
  // The successful decode moved the positions in fine, so it is rebuilt to offer the whole squish
  // again. The refused call that follows leaves it alone, which is why the last decode can use it
  // as it is.
  fine = {s, n, 0, room, sizeof room, 0};
  // Now 2, not 1: the decoder is the second argument of trelk_dstream_reset, and the place follows
  // the call that set it.
  EXPECT_EQ(trelk_dstream_decode(unknown, &fine, 1).value, 2u);
  // A reset with a known decoder clears the earlier refusal, so the context need not be replaced.
  trelk_dstream_reset(unknown, TRELK_DECODER_PORTABLE, 1);
  EXPECT_EQ(trelk_dstream_decode(unknown, &fine, 1).kind, TRELK_ERROR_NONE);
  // The resets take null quietly, and a null stream counts as not done.
  trelk_dstream_reset(nullptr, 0, 1);
  trelk_pieces_reset(nullptr);
  EXPECT_EQ(trelk_dstream_done(nullptr), 0);
  trelk_encoder_free(encoder);
  trelk_decoder_free(decoder);
  trelk_pieces_free(pieces);
  trelk_dstream_free(stream);
  trelk_dstream_free(unknown);
}

// The macros come from the header this test was compiled with and trelk_version() from the linked
// library, so a header and library of different versions fail here.
TEST(CFace, VersionMacrosNameTheLibrary) {
  char expected[32];
  std::snprintf(expected, sizeof expected, "%d.%d.%d", TRELK_VERSION_MAJOR, TRELK_VERSION_MINOR, TRELK_VERSION_PATCH);
  EXPECT_STREQ(trelk_version(), expected);
}

} // namespace
