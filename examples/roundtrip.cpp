// SPDX-License-Identifier: MIT
// Encodes a file in memory, decodes it with each decoder and compares; then
// encodes and decodes several buffers with one Encoder and one Decoder (which
// keep their threads; the Decoder allocates nothing after its first use) and
// shows the error a damaged buffer gives.
// Usage: trelk_example <file>; exits 0 when every step went as expected.
#include <trelk/trelk.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  const std::vector<uint8_t> source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::printf("libtrelk %s\n", trelk::Version());

  std::vector<uint8_t> squish;
  if (trelk::Error e = trelk::Encode(source, squish)) {
    std::fprintf(stderr, "encode: %s\n", trelk::ErrorText(e));
    return 1;
  }
  std::printf("%zu bytes -> %zu bytes\n", source.size(), squish.size());

  int failures = 0;
  const struct {
    const char* name;
    trelk::DecoderKind kind;
  } decoders[] = {{"threaded", trelk::DecoderKind::kThreaded},
                  {"portable", trelk::DecoderKind::kPortable},
                  {"fast", trelk::DecoderKind::kFast}};
  for (const auto& d : decoders) {
    std::vector<uint8_t> back;
    trelk::DecodeOptions options;
    options.decoder = d.kind;
    const trelk::Error e = trelk::Decode(squish, back, options);
    const bool same = !e && back == source;
    std::printf("%s: %s\n", d.name, e ? trelk::ErrorText(e) : same ? "same bytes" : "DIFFERENT BYTES");
    failures += same ? 0 : 1;
  }

  // One Encoder and one Decoder for many buffers, which keep their threads:
  // here the first 1, 2, 4, ... bytes of the file, each encoded on its own
  // into memory sized by EncodeBound, and one `back` whose room is kept.
  trelk::Encoder encoder;
  trelk::Decoder decoder;
  std::vector<uint8_t> back;
  int buffers = 0;
  for (size_t n = 1;; n = n * 2 < source.size() ? n * 2 : source.size()) {
    const std::vector<uint8_t> part(source.begin(), source.begin() + static_cast<long>(std::min(n, source.size())));
    std::vector<uint8_t> partSquish(trelk::EncodeBound(part.size()));
    size_t written = 0;
    if (encoder.Encode(part, std::span<uint8_t>(partSquish), written)) ++failures;
    partSquish.resize(written);
    if (decoder.Decode(partSquish, back) || back != part) ++failures;
    ++buffers;
    if (n >= source.size()) break;
  }
  std::printf("one decoder, %d buffers: %s\n", buffers, failures == 0 ? "same bytes" : "FAILED");

  // A buffer that lost its last byte: the last chunk runs past the end.
  const std::vector<uint8_t> cut(squish.begin(), squish.end() - 1);
  const trelk::Error damaged = decoder.Decode(cut, back);
  if (damaged.kind == trelk::ErrorKind::kDamaged)
    std::printf("cut buffer: %s (chunk at offset %llu), %zu bytes before it\n", trelk::ErrorText(damaged),
                static_cast<unsigned long long>(damaged.value), back.size());
  else
    ++failures;
  return failures == 0 ? 0 : 1;
}
