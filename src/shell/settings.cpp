// SPDX-License-Identifier: MIT
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the driver's flags into the library's decoder choice, and the environment into the thread
// count and the progress switch. The fast flag is tested first, so it wins over the threaded one.
trelk::DecoderKind Settings_Decoder(const Settings& settings) {
  if (settings.UseFastDecoder == 1) return trelk::DecoderKind::kFast;
  return settings.UseThreadedDecoder == 1 ? trelk::DecoderKind::kThreaded : trelk::DecoderKind::kPortable;
}

// A whole number 1..1024 written in decimal digits alone, else 0.
static unsigned ThreadCount(const char* text) {
  unsigned n = 0;
  if (!*text) return 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '9') return 0;
    n = n * 10 + static_cast<unsigned>(*c - '0');
    // Tested after each digit, so n is at most 1024 before the next multiplication and cannot
    // overflow, however long the text. "1025" passes 102, then stops here.
    if (n > 1024) return 0;
  }
  return n;
}

void Settings_ReadEnvironment(Settings& settings, bool usesThreads) {
  const char* progress = std::getenv("TRELK_PROGRESS");
  // Only the exact text "0" turns it off; unset, empty or "00" leave it on.
  settings.Progress = !(progress && std::strcmp(progress, "0") == 0);
  settings.Threads = usesThreads ? 0 : 1;
  const char* threads = std::getenv("TRELK_THREADS");
  if (!usesThreads || !threads || !*threads) return; // empty counts as unset, as for TMPDIR
  if (const unsigned n = ThreadCount(threads))
    settings.Threads = n;
  else
    std::fprintf(stderr, "trelk: TRELK_THREADS=%s: not a whole number from 1 to 1024; ignored\n", threads);
}
