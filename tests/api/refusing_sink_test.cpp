// SPDX-License-Identifier: MIT
// A sink that refuses its bytes ends the whole-buffer decode at once with
// kDestWrite, on one thread and on several, through the free function and
// through a kept Decoder: the sink is not called again, and what it took
// before is the start of the decoded bytes.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

struct Refusing {
  int accepted; // calls taken before the refusal
  int callsAfter = 0;
  bool refused = false;
  Bytes got;
};

bool RefuseAfter(void* user, const uint8_t* bytes, size_t n) {
  auto& r = *static_cast<Refusing*>(user);
  if (r.refused) {
    ++r.callsAfter;
    return false;
  }
  if (r.accepted-- == 0) {
    r.refused = true;
    return false;
  }
  r.got.insert(r.got.end(), bytes, bytes + n);
  return true;
}

TEST(RefusingSink, EndsTheDecodeWithDestWriteAtTheFirstRefusal) {
  const Bytes source = RepeatedText(4 << 20);
  Bytes squish;
  ASSERT_FALSE(Encode(source, squish));
  Decoder decoder;
  for (DecoderKind kind : kDecoderKinds)
    for (unsigned threads : {1u, 4u})
      for (int accepted : {0, 2})
        for (bool kept : {false, true}) {
          SCOPED_TRACE(Format("decoder %d, %u threads, refused after %d calls%s", static_cast<int>(kind), threads,
                              accepted, kept ? ", a kept Decoder" : ""));
          Refusing r{.accepted = accepted, .got = {}};
          const Sink sink{&r, RefuseAfter};
          const DecodeOptions options{.decoder = kind, .threads = threads};
          const Error e = kept ? decoder.Decode(squish, sink, options) : Decode(squish, sink, options);
          EXPECT_EQ(e.kind, ErrorKind::kDestWrite);
          EXPECT_TRUE(r.refused) << "the sink never refused: it took every byte";
          EXPECT_EQ(r.callsAfter, 0) << "the sink was called again after it refused";
          EXPECT_TRUE(r.got == Prefix(source, r.got.size()));
        }
}

} // namespace
