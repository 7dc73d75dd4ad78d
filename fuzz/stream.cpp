// SPDX-License-Identifier: MIT
// A fuzzer's bytes as a squish file that arrives in pieces, in a split the
// fuzzer chooses: the first two bytes start the generator of the piece
// sizes (1 byte to a few KiB, one byte often) and the room sizes, the third picks the form (rooms
// or sink), the decoder and the threads (one, or three for the fast
// decoder), the fourth is spare; the rest is the stream. The
// stream must end with what Decode gives for those bytes at once: the same
// error, value and bytes.
#include <algorithm>

#include "fuzz_support.h"

using namespace trelk_fuzz;

namespace {

// Sizes from those two bytes: a small generator, so that the same input always
// gives the same split.
struct Sizes {
  uint32_t state;
  size_t Next(size_t most) {
    state = state * 1103515245u + 12345u;
    const uint32_t r = state >> 8;
    if (r % 4 == 0) return 1;
    return 1 + (r >> 2) % (1u << (1 + (r >> 4) % 14)) % most;
  }
};

bool Append(void* user, const uint8_t* bytes, size_t n) {
  auto& to = *static_cast<Bytes*>(user);
  to.insert(to.end(), bytes, bytes + n);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  Sizes sizes{static_cast<uint32_t>(data[0] | data[1] << 8)};
  const bool sink = data[2] & 1;
  const trelk::DecoderKind decoder = static_cast<trelk::DecoderKind>((data[2] >> 1) % 3);
  const unsigned threads = data[2] & 0x80 ? 3 : 1;
  const std::span<const uint8_t> squish(data + 4, size - 4);
  Bytes want;
  const trelk::Error whole = trelk::Decode(squish, want, {.decoder = decoder, .threads = 1});

  trelk::DecodeStream stream;
  stream.Reset({.decoder = decoder, .threads = threads});
  Bytes got;
  const trelk::Sink to{&got, Append};
  trelk::Error e;
  size_t at = 0;
  do {
    const size_t n = std::min(sizes.Next(8192), squish.size() - at);
    const bool last = at + n == squish.size();
    const std::span<const uint8_t> in = squish.subspan(at, n);
    at += n;
    if (sink) {
      e = stream.Decode(in, last, to);
      continue;
    }
    trelk::StreamBuffers b;
    b.in = in;
    static Bytes room(70000); // each call is given some of it
    for (;;) {
      b.out = std::span<uint8_t>(room.data(), sizes.Next(room.size()));
      b.written = 0;
      e = stream.Decode(b, last);
      got.insert(got.end(), room.begin(), room.begin() + static_cast<long>(b.written));
      if (e || (b.read == n && b.written < b.out.size() && (!last || stream.Done()))) break;
    }
  } while (!e && at < squish.size());
  if (!e && squish.empty()) e = stream.Decode({}, true, to);
  FUZZ_CHECK(e.kind == whole.kind && e.value == whole.value);
  FUZZ_CHECK(got == want);
  FUZZ_CHECK(!!e || stream.Done());
  return 0;
}
