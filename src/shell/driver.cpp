// SPDX-License-Identifier: MIT
#include "driver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "commands.h"
#include "exit_status.h"
#include "filter.h"
#include "guard.h"
#include "settings.h"
#include "texts.h"

static bool Is(const char* word, const char* expected) { return std::strcmp(word, expected) == 0; }

// A standard stream that is closed would let the next open take its number,
// and the texts would land in the squish file or the destination: each one
// closed is opened on /dev/null first.
static void OpenStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) close(opened); // cannot happen: the lowest free number is `fd`
    }
}

int Trelk_Main(int argc, char** argv) {
  OpenStandardStreams();
  Guard_Install();
  // The two words every program answers, alone; anything else without `ok`
  // still gets the warning.
  if (argc == 2 && Is(argv[1], "--help")) {
    PrintUsage();
    return kExitAnswered;
  }
  if (argc == 2 && Is(argv[1], "--version")) {
    PrintVersion();
    return kExitAnswered;
  }
  if (argc < 2 || !Is(argv[1], "ok")) {
    ShowWarning();
    return kExitWarning;
  }
  const char* command = argc > 2 ? argv[2] : "";
  const int words = argc - 3; // after the command word
  Settings settings;
  if (Is(command, "d") || Is(command, "D") || Is(command, "dt") || Is(command, "Dt") || Is(command, "f") ||
      Is(command, "ft")) {
    if (command[0] == 'D') settings.UseThreadedDecoder = 0;
    if (command[0] == 'f') {
      settings.UseThreadedDecoder = 0;
      settings.UseFastDecoder = 1;
    }
    const bool timing = command[1] == 't';
    if (timing) {
      settings.WriteOutput = 0;
      settings.TimingMode = 1;
    }
    if (words != (timing ? 1 : 2)) return ShowUsage();
    // Only `f` decodes on several threads; the others are the one-thread forms.
    Settings_ReadEnvironment(settings, Is(command, "f"));
    return DecodeCommand(settings, argv[3], timing ? nullptr : argv[4]);
  }
  if (Is(command, "e")) {
    if (words != 2) return ShowUsage();
    Settings_ReadEnvironment(settings, true);
    return EncodeCommand(settings, argv[3], argv[4]);
  }
  // The filter has options of its own and ends as filters do (0, 1, 2).
  if (Is(command, "z")) return FilterCommand(words > 0 ? words : 0, argv + 3);
  if (Is(command, "?")) return ShowUsage();
  std::printf("Trelk: Didn't comprehend parameters\n");
  std::printf("\n");
  return ShowUsage();
}
