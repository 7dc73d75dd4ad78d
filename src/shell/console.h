// Where the program's texts go, and the status line on a terminal.
//
// Texts go to standard output, line by line as they are printed (each is
// flushed), except for a run whose output file (the squish file of an
// encode, the destination of a decode) is the file or pipe standard output
// is: then every one of them goes to standard error, so that none of them
// ends up inside the data.
//
// The status line: when standard error is a terminal and TRELK_PROGRESS is
// not "0", a command that has run for a second shows one line on standard
// error (bytes done of the total, MB/s, time left), redrawn at most ten
// times a second and erased before any text and at the end. When the texts
// go to a terminal as well, it waits while a text has not ended its line
// ("\nCalculating byte frequencies..."), which it would cover.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "settings.h"

struct Console {
  FILE* texts = stdout;
  bool progress = false; // the status line may be drawn
  bool shown = false;    // it is on the terminal now
  bool midLine = false;  // the last text did not end its line
  bool sameTerminal = false; // the texts go to a terminal too: no status line over an unended one
  std::chrono::steady_clock::time_point start{}; // of the command: the line waits a second
  std::chrono::steady_clock::time_point phase{}; // of the step the bytes count in: the rate's start
  std::chrono::steady_clock::time_point drawn{};
  uint64_t done = 0; // the latest count; a smaller one begins another step
};

// The console of a command whose output file is `outputName` (null: none).
Console Console_For(const Settings& settings, const char* outputName);

// Prints a text where the run's texts go, and flushes it.
[[gnu::format(printf, 2, 3)]] void Console_Say(Console& console, const char* format, ...);

// Prints a line on standard error (texts before it flushed first).
[[gnu::format(printf, 2, 3)]] void Console_Error(Console& console, const char* format, ...);

// `done` bytes of `total` (0: not known); draws the status line when it is due.
void Console_Progress(Console& console, uint64_t done, uint64_t total);

// Erases the status line if it is shown.
void Console_EndProgress(Console& console);
