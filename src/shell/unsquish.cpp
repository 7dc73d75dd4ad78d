#include "unsquish.h"

#include <cinttypes>

#include "exit_status.h"
#include "report.h"
#include "settings.h"
#include "texts.h"
#include "squish/squish.h"

static uint8_t RepeatCount;

int UnsquishFile(FILE* squish, const trelk::DecodeTable& table, const char* destName, const char* squishName) {
  const ReportNames names{nullptr, squishName, destName};
  trelk::DecodeRun run;
  if (trelk::Error e = trelk::Unsquish_Open(squish, WriteOutput == 1 ? destName : nullptr, run))
    return Shell_Report(e, names);
  if (TimingMode == 0) {
    RepeatCount = 1;
    std::printf("...\n");
  } else {
    RepeatCount = kTimingRepeats;
    std::printf(" (%u times)...\n", static_cast<unsigned>(kTimingRepeats));
  }
  const trelk::DecoderKind decoder = UseFastDecoder == 1       ? trelk::DecoderKind::kFast
                                     : UseThreadedDecoder == 1 ? trelk::DecoderKind::kThreaded
                                                               : trelk::DecoderKind::kPortable;
  if (trelk::Error e = trelk::Unsquish_Chunks(run, table, decoder, RepeatCount)) return Shell_Report(e, names);
  std::printf("Total unsquished: %" PRIu64 "\n", run.total);
  return kExitDone;
}
