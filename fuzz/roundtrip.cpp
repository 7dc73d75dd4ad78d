// SPDX-License-Identifier: MIT
// Arbitrary bytes as a source: the library's whole-buffer encode (the bytes
// `ok e` writes), then its decode with each of the three decoders; each must
// give the source back byte for byte, and no step may fail. The first byte
// picks the source's shape so short inputs also reach the block boundaries:
//   first % 4 == 0  the other bytes as they are
//   first % 4 == 1  repeated to exactly one block (kBlockBytes)
//   first % 4 == 2  repeated to exactly two blocks
//   first % 4 == 3  repeated past one block by the input's own length
#include <algorithm>

#include "fuzz_support.h"

using namespace trelk_fuzz;
using trelk::kBlockBytes;

static Bytes ShapeSource(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  const uint8_t* body = data + 1;
  const size_t n = size - 1;
  size_t target = n;
  switch (data[0] % 4) {
    case 1: target = kBlockBytes; break;
    case 2: target = 2 * kBlockBytes; break;
    case 3: target = kBlockBytes + n; break;
  }
  if (n == 0) return {};
  Bytes source;
  source.reserve(target);
  while (source.size() < target) source.insert(source.end(), body, body + std::min(n, target - source.size()));
  return source;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes source = ShapeSource(data, size);
  Bytes squish;
  CheckOk(trelk::Encode(source, squish), "encode");
  struct Named {
    trelk::DecoderKind kind;
    const char* step;
  };
  for (const Named decoder : {Named{trelk::DecoderKind::kThreaded, "decode (threaded)"},
                              Named{trelk::DecoderKind::kPortable, "decode (portable)"},
                              Named{trelk::DecoderKind::kFast, "decode (fast)"}}) {
    trelk::DecodeOptions options;
    options.decoder = decoder.kind;
    Bytes back;
    CheckOk(trelk::Decode(squish, back, options), decoder.step);
    FUZZ_CHECK(back == source);
  }
  return 0;
}
