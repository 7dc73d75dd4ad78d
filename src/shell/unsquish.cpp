/*
 * Drives one decode from settings to exit status: optionally creates the destination, opens the
 * run, picks repeats and decoder, decodes the chunks, and turns the first error into a reported
 * status.
 */
#include "unsquish.h"

#include <cerrno>
#include <cinttypes>
#include <fcntl.h>

#include "exit_status.h"
#include "report.h"
#include "settings.h"
#include "texts.h"
#include "squish/squish.h"

static uint8_t RepeatCount;

int UnsquishFile(FILE* squish, const trelk::DecodeTable& table, const char* destName, const char* squishName) {
  const ReportNames names{nullptr, squishName, destName};
  // Stays -1 and goes to the run that way unless WriteOutput is 1.
  int dest = -1;
  if (WriteOutput == 1) {
    // An existing destination is emptied here, before anything is decoded, so a later failure does
    // not bring its old contents back.
    dest = open(destName, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (dest < 0) {
      // Saved first because fclose may change errno.
      const int osError = errno;
      std::fclose(squish);
      return Shell_Report({trelk::ErrorKind::kDestCreate, 0, osError}, names);
    }
  }
  trelk::DecodeRun run;
  if (trelk::Error e = trelk::Unsquish_Open(squish, dest, run)) return Shell_Report(e, names);
  if (TimingMode == 0) {
    RepeatCount = 1;
    std::printf("...\n");
  } else {
    // Must fit RepeatCount's eight bits: 256 would become 0.
    RepeatCount = kTimingRepeats;
    std::printf(" (%u times)...\n", static_cast<unsigned>(kTimingRepeats));
  }
  // The fast decoder wins when both settings are 1.
  const trelk::DecoderKind decoder = UseFastDecoder == 1       ? trelk::DecoderKind::kFast
                                     : UseThreadedDecoder == 1 ? trelk::DecoderKind::kThreaded
                                                               : trelk::DecoderKind::kPortable;
  const trelk::UnsquishOptions options{.decoder = decoder, .repeats = RepeatCount, .threads = 0};
  if (trelk::Error e = trelk::Unsquish_Chunks(run, table, options)) return Shell_Report(e, names);
  std::printf("Total unsquished: %" PRIu64 "\n", run.total);
  return kExitDone;
}
