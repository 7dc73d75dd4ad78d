// SPDX-License-Identifier: MIT
#include "commands.h"

#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "console.h"
#include "exit_status.h"
#include "guard.h"
#include "report.h"
#include "texts.h"
#include "api/program.h"
#include "trelk/trelk.h"

static constexpr size_t kMaxSquishName = 75; // the encode command's limit

namespace {

// What the step callbacks need.
struct CommandRun {
  const Settings& settings;
  Console& console;
  const char* squishName;
  const char* destName; // null for an encode and in timing mode
};

void OnProgress(void* user, uint64_t done, uint64_t total) {
  Console_Progress(static_cast<CommandRun*>(user)->console, done, total);
}

void OnDecoded(void* user, uint64_t bytes) { Console_Decoded(static_cast<CommandRun*>(user)->console, bytes); }

// True when `name` is a terminal: binary data is not for a screen. Only a
// character device is opened to ask, and not as the controlling terminal.
bool IsTerminal(const char* name) {
  struct stat st;
  if (stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const int fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false; // the create will fail and say why
  const bool terminal = isatty(fd);
  close(fd);
  return terminal;
}

// The refusal of an output that is a terminal: the create's status and text,
// and the reason.
int RefuseTerminal(Console& console, trelk::ErrorKind create, const ReportNames& names, const char* name) {
  const int status = Shell_Report(console, {create}, names);
  Console_Error(console, "trelk: %s: is a terminal\n", name);
  return status;
}

void OnEncodeStep(void* user, trelk::Step step, int fd) {
  CommandRun& run = *static_cast<CommandRun*>(user);
  switch (step) {
    case trelk::Step::kCount: Console_Say(run.console, "\nCalculating byte frequencies..."); break;
    case trelk::Step::kTree: Console_Say(run.console, "\nCreating Huff tree"); break;
    case trelk::Step::kList: Console_Say(run.console, "\nConvert tree to symbol/code list..."); break;
    case trelk::Step::kSquishCreate: Guard_ArmIfFree(run.squishName); break;
    case trelk::Step::kSquishCreated: Guard_Opened(run.squishName, fd); break;
    case trelk::Step::kPack: Console_Say(run.console, "\nEncoding file...\n"); break;
    default: break;
  }
}

void OnDecodeStep(void* user, trelk::Step step, int fd) {
  CommandRun& run = *static_cast<CommandRun*>(user);
  switch (step) {
    case trelk::Step::kDecode:
      // The line stays open: "...\n" ends it once the run has its buffers,
      // and a failure to create the destination continues it.
      Console_Say(run.console, "Decoding %s", run.squishName);
      if (run.destName) {
        Console_Say(run.console, " into %s", run.destName);
        Guard_ArmIfFree(run.destName);
      }
      break;
    case trelk::Step::kDestCreated: Guard_Opened(run.destName, fd); break;
    case trelk::Step::kChunks:
      if (run.settings.TimingMode == 0)
        Console_Say(run.console, "...\n");
      else
        Console_Say(run.console, " (%u times)...\n", kTimingRepeats);
      break;
    default: break;
  }
}

} // namespace

int EncodeCommand(const Settings& settings, const char* sourceName, const char* squishName) {
  Console console = Console_For(settings, squishName, Counted::kSource);
  if (std::strlen(squishName) > kMaxSquishName) {
    Console_Say(console, "Trelk: Cannot cope with filename %s\n", squishName);
    return kExitSquishName;
  }
  if (IsTerminal(squishName))
    return RefuseTerminal(console, trelk::ErrorKind::kSquishCreate, {sourceName, squishName, nullptr}, squishName);
  CommandRun run{settings, console, squishName, nullptr};
  const trelk::EncodeOptions options{.threads = settings.Threads};
  trelk::EncodeStats stats;
  const trelk::Error e = trelk::Api_EncodeFile(sourceName, squishName, stats, options, {&run, OnEncodeStep, OnProgress});
  Guard_Disarm(); // the library removed a squish file that failed
  Console_EndProgress(console);
  if (e) return Shell_Report(console, e, {sourceName, squishName, nullptr});

  Console_Say(console, "File %s: Size %" PRIu64 ", squished %" PRIu64, sourceName, stats.sourceBytes,
              stats.squishedBytes);
  if (stats.sourceBytes == 0)
    Console_Say(console, "\n");
  else
    Console_Say(console, " (%4.2f bits/symbol)\n",
                static_cast<double>(stats.squishedBytes) * 8.0 / static_cast<double>(stats.sourceBytes));
  return kExitDone;
}

int DecodeCommand(const Settings& settings, const char* squishName, const char* destName) {
  Console console =
      Console_For(settings, destName, settings.TimingMode == 1 ? Counted::kDecoded : Counted::kWritten);
  console.repeats = settings.TimingMode == 1 ? kTimingRepeats : 1;
  if (destName && IsTerminal(destName))
    return RefuseTerminal(console, trelk::ErrorKind::kDestCreate, {nullptr, squishName, destName}, destName);
  CommandRun run{settings, console, squishName, destName};
  const trelk::DecodeOptions options{.decoder = Settings_Decoder(settings), .threads = settings.Threads};
  uint64_t total = 0;
  const trelk::Error e = trelk::Api_DecodeFile(squishName, destName, total, options,
                                               settings.TimingMode == 1 ? kTimingRepeats : 1,
                                               {&run, OnDecodeStep, OnProgress, OnDecoded});
  // A failure keeps what was decoded before it, as the program documents.
  Guard_Disarm();
  Console_EndProgress(console);
  if (e) return Shell_Report(console, e, {nullptr, squishName, destName});
  Console_Say(console, "Total unsquished: %" PRIu64 "\n", total);
  return kExitDone;
}
