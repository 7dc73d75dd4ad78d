// Encodes a file in memory, decodes it with each decoder and compares.
// Usage: trelk_example <file>; exits 0 when every decoder gave the file back.
#include <trelk/trelk.h>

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
  const std::vector<uint8_t> source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  std::vector<uint8_t> squish;
  if (trelk::Error e = trelk::Encode(source, squish)) {
    std::fprintf(stderr, "encode: %s\n", trelk::ErrorText(e));
    return 1;
  }
  std::printf("%zu bytes -> %zu bytes\n", source.size(), squish.size());

  const struct {
    const char* name;
    trelk::DecoderKind kind;
  } decoders[] = {{"threaded", trelk::DecoderKind::kThreaded}, {"portable", trelk::DecoderKind::kPortable}};
  int failures = 0;
  for (const auto& d : decoders) {
    std::vector<uint8_t> back;
    const trelk::Error e = trelk::Decode(squish, back, {.decoder = d.kind});
    const bool same = !e && back == source;
    std::printf("%s: %s\n", d.name, e ? trelk::ErrorText(e) : same ? "same bytes" : "DIFFERENT BYTES");
    failures += same ? 0 : 1;
  }
  return failures == 0 ? 0 : 1;
}
