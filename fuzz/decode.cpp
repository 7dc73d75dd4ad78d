// SPDX-License-Identifier: MIT
// Arbitrary bytes as a whole squish file, decoded with each decoder by the
// library's whole-buffer decode, which takes the decode command's steps.
// Every error the library returns is fine; what must not happen is a fault
// the sanitizers see, a leak, a hang, or the two runs parting where the
// decoders agree. They part only at the portable decoder's symbol limit, and
// a chunk that reaches it decodes to more than a block in both, so both runs
// then end as too big or damaged; otherwise the errors are the same, and so
// are the bytes of a complete decode. The fast-table decoder agrees with the
// threaded one everywhere: the same error, offset and bytes.
#include "fuzz_support.h"

using namespace trelk_fuzz;
using trelk::ErrorKind;

static bool TooBigOrDamaged(const trelk::Error& e) {
  return e.kind == ErrorKind::kDecodedTooBig || e.kind == ErrorKind::kDamaged;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> squish(data, size);
  Bytes threadedOut, portableOut;
  const trelk::Error threaded = trelk::Decode(squish, threadedOut, {.decoder = trelk::DecoderKind::kThreaded});
  const trelk::Error portable = trelk::Decode(squish, portableOut, {.decoder = trelk::DecoderKind::kPortable});
  FUZZ_CHECK(threaded.kind == portable.kind || (TooBigOrDamaged(threaded) && TooBigOrDamaged(portable)));
  FUZZ_CHECK(threaded.kind != ErrorKind::kUnknownAction); // no built table holds one
  if (!threaded && !portable) FUZZ_CHECK(threadedOut == portableOut);
  Bytes fastOut;
  const trelk::Error fast = trelk::Decode(squish, fastOut, {.decoder = trelk::DecoderKind::kFast});
  FUZZ_CHECK(fast.kind == threaded.kind && fast.value == threaded.value && fastOut == threadedOut);
  return 0;
}
