// Arbitrary bytes as a whole squish file, decoded with each decoder the way
// the decode command does it. Every ending the program chooses is fine (the
// exit hook turns it into a status here); what must not happen is a fault the
// sanitizers see, a leak, a hang, or the two runs parting where the decoders
// agree. They part only at the portable decoder's symbol limit, and a chunk
// that reaches it decodes to more than a block in both, so both runs then end
// with 88 or 89; otherwise the statuses are the same, and so are the files
// of a complete decode.
#include "common/exit_status.h"
#include "fuzz_support.h"

using namespace trelk_fuzz;

static bool TooBigOrDamaged(int status) { return status == kExitDecodedTooBig || status == kExitDamaged; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  const std::string squish = ScratchPath("in.sq");
  const std::string threadedOut = ScratchPath("threaded.out");
  const std::string portableOut = ScratchPath("portable.out");
  WriteBytes(squish, data, size);
  const int threaded = Decode(squish, threadedOut, true);
  const int portable = Decode(squish, portableOut, false);
  FUZZ_CHECK(threaded == portable || (TooBigOrDamaged(threaded) && TooBigOrDamaged(portable)));
  if (threaded == kExitDone && portable == kExitDone) FUZZ_CHECK(ReadBytes(threadedOut) == ReadBytes(portableOut));
  return 0;
}
