// SPDX-License-Identifier: MIT
// Arbitrary bytes as a whole squish file, decoded with the fast decoder on
// one thread and in parallel with small pieces, so that even a small input
// is cut in many places. The parallel run must give what the one-thread run
// gives: the same error, offset and bytes, also where the input is damaged
// right at a cut. The piece size comes from the input's last byte (and is
// never so small that the pieces outnumber a few hundred).
#include <algorithm>

#include "api/api_internal.h"
#include "fuzz_support.h"

using namespace trelk_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> squish(data, size);
  const uint32_t pieceBytes =
      static_cast<uint32_t>(std::max<size_t>(1 + (size ? data[size - 1] : 0), size / 256));
  Bytes one, parallel;
  const trelk::Error alone = trelk::Api_DecodeInPieces(squish, one, {.decoder = trelk::DecoderKind::kFast, .threads = 1}, 0);
  const trelk::Error cut = trelk::Api_DecodeInPieces(squish, parallel, {.decoder = trelk::DecoderKind::kFast, .threads = 3}, pieceBytes);
  FUZZ_CHECK(cut.kind == alone.kind && cut.value == alone.value);
  FUZZ_CHECK(parallel == one);
  return 0;
}
