// SPDX-License-Identifier: MIT
// A Decoder takes its memory on first use and keeps it: once each decoder
// has run, further decodes of other buffers, failures included, allocate
// nothing. Counted by this program's own malloc, calloc and realloc, which
// glibc's and the C++ runtime's allocations go through too; a program of its
// own, since the count replaces the allocator's entry points for everything
// in it. Not under a sanitizer, whose own allocator that would bypass (under
// AddressSanitizer the program crashes as soon as it starts): there the
// count is left out and the test says it is skipped.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include "support/sanitizer.h"
#include "support/test_support.h"
#include "trelk/trelk_c.h"

static std::atomic<uint64_t> g_allocations{0};
// While g_refusing is set, every allocation after the next g_granted ones
// fails, as a program out of memory sees it (the C++ runtime then throws
// std::bad_alloc).
static std::atomic<bool> g_refusing{false};
static std::atomic<int64_t> g_granted{0};

static bool Refused() {
  if (!g_refusing.load(std::memory_order_relaxed) || g_granted.fetch_sub(1, std::memory_order_relaxed) > 0)
    return false;
  errno = ENOMEM;
  return true;
}

#ifndef TRELK_TEST_UNDER_SANITIZER
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return Refused() ? nullptr : __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return Refused() ? nullptr : __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return Refused() ? nullptr : __libc_realloc(p, n);
}
}
#endif

using namespace trelk_test;

namespace {

TEST(DecoderAllocations, NoneAfterTheFirstUse) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer build: malloc is the sanitizer's, not counted here";
  Bytes text;
  for (int i = 0; i < 100000; ++i) text.push_back(static_cast<uint8_t>("etaoin shrdlu"[i % 13]));
  std::vector<Bytes> sources(3);
  sources[0] = text;
  sources[1] = RandomBytes(3 * kBlockBytes, 2); // sources[2] empty
  std::vector<Bytes> squishes(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) ASSERT_FALSE(Encode(sources[i], squishes[i]));
  const Bytes cut(squishes[1].begin(), squishes[1].end() - 1);
  const Bytes garbage = {'2', '5', '7', '\n', 'x'};

  // Counting works here at all: one Encode allocates.
  const uint64_t beforeEncode = g_allocations.load();
  Bytes again;
  ASSERT_FALSE(Encode(sources[0], again));
  ASSERT_GT(g_allocations.load(), beforeEncode);

  Decoder decoder;
  Bytes out;
  out.reserve(text.size());
  for (DecoderKind kind : kDecoderKinds) ASSERT_FALSE(decoder.Decode(squishes[0], out, DecodeWith(kind)));

  for (DecoderKind kind : kDecoderKinds)
    for (size_t i = 0; i < sources.size(); ++i) {
      const uint64_t before = g_allocations.load();
      const Error e = decoder.Decode(squishes[i], out, DecodeWith(kind));
      const Error damaged = decoder.Decode(cut, out, DecodeWith(kind));
      const Error unreadable = decoder.Decode(garbage, out, DecodeWith(kind));
      const uint64_t taken = g_allocations.load() - before;
      ASSERT_FALSE(e);
      EXPECT_EQ(damaged.kind, ErrorKind::kDamaged);
      EXPECT_EQ(unreadable.kind, ErrorKind::kHeaderRead);
      EXPECT_EQ(taken, 0u) << "decoder " << static_cast<int>(kind) << ", source " << i;
      ASSERT_FALSE(decoder.Decode(squishes[i], out, DecodeWith(kind)));
      EXPECT_TRUE(out == sources[i]);
    }
}

} // namespace

namespace {

// A buffer of several MiB with the default options takes the parallel run on
// every processor: a reused Decoder keeps its pieces and threads, into a
// vector, into memory and into a sink alike; and a reused DecodeStream takes
// nothing after its first stream, whatever the pieces.
TEST(DecoderAllocations, NoneAfterTheFirstParallelDecodeOrStream) {
  const Bytes source = Concat({RepeatedText(6 << 20), RandomBytes(1 << 20, 5)});
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const Bytes cut(squish.begin(), squish.end() - 1);
  Bytes out;
  out.reserve(source.size());
  Bytes room(source.size());
  size_t written = 0;
  uint64_t sunk = 0;
  const Sink sink{&sunk, [](void* user, const uint8_t*, size_t n) {
                    *static_cast<uint64_t*>(user) += n;
                    return true;
                  }};
  Decoder decoder;
  DecodeStream stream;
  Bytes piece(size_t{1} << 16);
  auto streamAll = [&](size_t feed) -> Error {
    stream.Reset();
    for (size_t at = 0; at < squish.size();) {
      const size_t n = std::min(feed, squish.size() - at);
      StreamBuffers b;
      b.in = std::span<const uint8_t>(squish.data() + at, n);
      do {
        b.out = piece;
        b.written = 0;
        if (Error e = stream.Decode(b, at + n == squish.size())) return e;
      } while (b.read < n || b.written == piece.size());
      at += n;
    }
    return stream.Done() ? Error{} : Error{ErrorKind::kDamaged};
  };
  auto all = [&]() {
    ASSERT_EQ(decoder.Decode(cut, out).kind, ErrorKind::kDamaged);
    ASSERT_FALSE(decoder.Decode(squish, out));
    ASSERT_EQ(decoder.Decode(squish, std::span<uint8_t>(room.data(), 1000), written).kind, ErrorKind::kOutputTooSmall);
    ASSERT_FALSE(decoder.Decode(squish, room, written));
    sunk = 0;
    ASSERT_FALSE(decoder.Decode(squish, sink));
    ASSERT_EQ(sunk, source.size());
    for (size_t feed : {size_t{1} << 20, size_t{64} << 10, size_t{777}}) ASSERT_FALSE(streamAll(feed));
    sunk = 0;
    stream.Reset();
    ASSERT_FALSE(stream.Decode(squish, true, sink));
    ASSERT_EQ(sunk, source.size());
  };
  all(); // the first use of each path takes its memory and threads
  const uint64_t before = g_allocations.load();
  all();
  EXPECT_EQ(g_allocations.load() - before, 0u);
  EXPECT_TRUE(out == source);
  EXPECT_TRUE(room == source);
}

} // namespace

namespace {

// Every C entry point, with every allocation from the n-th on refused
// (std::bad_alloc inside the C++ calls), for each n until the call
// succeeds: it returns its kind for memory and a context's constructor
// null, never an exception through the C frames (which would end the
// program) and never another failure.
TEST(CFaceAllocations, NoMemoryIsAnErrorAtEveryEntry) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer build: malloc is the sanitizer's, not refused here";
  const Bytes source = Concat({RepeatedText(3 * kBlockBytes), RandomBytes(100, 3)});
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  const uint8_t* src = source.data();
  const uint8_t* sq = squish.data();
  Bytes room(EncodeBound(source.size()));
  const struct {
    const char* call;
    std::function<trelk_error()> run;
  } calls[] = {
      {"trelk_encode", [&] {
         void* out;
         size_t n;
         const trelk_error e = trelk_encode(src, source.size(), &out, &n);
         trelk_free(e.kind == TRELK_ERROR_NONE ? out : nullptr);
         return e;
       }},
      {"trelk_decode", [&] {
         void* out;
         size_t n;
         const trelk_error e = trelk_decode(sq, squish.size(), TRELK_DECODER_FAST, &out, &n);
         trelk_free(e.kind == TRELK_ERROR_NONE ? out : nullptr);
         return e;
       }},
      {"trelk_encode_into", [&] {
         size_t n;
         return trelk_encode_into(src, source.size(), room.data(), room.size(), &n);
       }},
      {"trelk_decode_into", [&] {
         size_t n;
         return trelk_decode_into(sq, squish.size(), TRELK_DECODER_PORTABLE, room.data(), room.size(), &n);
       }},
      {"trelk_encoder_*", [&] {
         trelk_encoder_ctx* c = trelk_encoder_new();
         if (!c) return trelk_error{TRELK_ERROR_ENCODE_BUFFERS, 0, ENOMEM};
         size_t n;
         const trelk_error e = trelk_encoder_encode_into(c, src, source.size(), 1, room.data(), room.size(), &n);
         trelk_encoder_free(c);
         return e;
       }},
      {"trelk_decoder_*", [&] {
         trelk_decoder_ctx* c = trelk_decoder_new();
         if (!c) return trelk_error{TRELK_ERROR_WORK_BUFFER, 0, ENOMEM};
         void* out;
         size_t n;
         const trelk_error e = trelk_decoder_decode(c, sq, squish.size(), TRELK_DECODER_THREADED, 1, &out, &n);
         trelk_free(e.kind == TRELK_ERROR_NONE ? out : nullptr);
         trelk_decoder_free(c);
         return e;
       }},
      {"trelk_dstream_*", [&] {
         trelk_dstream* s = trelk_dstream_new(TRELK_DECODER_FAST, 1);
         if (!s) return trelk_error{TRELK_ERROR_WORK_BUFFER, 0, ENOMEM};
         trelk_dstream_buffers b = {sq, squish.size(), 0, room.data(), room.size(), 0};
         const trelk_error e = trelk_dstream_decode(s, &b, 1);
         trelk_dstream_free(s);
         return e;
       }},
      {"trelk_pieces_*", [&] {
         trelk_pieces* p = trelk_pieces_new(1);
         if (!p) return trelk_error{TRELK_ERROR_ENCODE_BUFFERS, 0, ENOMEM};
         const void* out;
         size_t n;
         trelk_error e = trelk_pieces_count(p, src, source.size());
         if (e.kind == TRELK_ERROR_NONE) e = trelk_pieces_header(p, &out, &n);
         if (e.kind == TRELK_ERROR_NONE) e = trelk_pieces_pack(p, src, source.size(), &out, &n);
         if (e.kind == TRELK_ERROR_NONE) e = trelk_pieces_finish(p, &out, &n);
         trelk_pieces_free(p);
         return e;
       }},
  };
  // A decode into a vector that cannot grow fails as a write of its
  // destination (squish/memory_run.cpp), with ENOMEM.
  const int memoryKinds[] = {TRELK_ERROR_ENCODE_BUFFERS, TRELK_ERROR_WORK_BUFFER, TRELK_ERROR_TREE_BUILD,
                             TRELK_ERROR_FIT_MEMORY,     TRELK_ERROR_TABLE_MEMORY, TRELK_ERROR_DEST_WRITE};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    bool done = false;
    for (int64_t granted = 0; granted < 400 && !done; ++granted) {
      g_granted = granted;
      g_refusing = true;
      const trelk_error e = c.run();
      g_refusing = false;
      done = e.kind == TRELK_ERROR_NONE;
      if (!done) {
        ASSERT_NE(std::find(std::begin(memoryKinds), std::end(memoryKinds), e.kind), std::end(memoryKinds))
            << "with " << granted << " allocations: " << trelk_error_text(e);
      }
    }
    EXPECT_TRUE(done) << "still failing with 400 allocations";
  }
}

} // namespace
