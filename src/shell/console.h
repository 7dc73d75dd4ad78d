// SPDX-License-Identifier: MIT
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
// error naming what it counts (the source bytes of an encode, the bytes
// written by a decode, the bytes decoded by a timing command with its
// repetitions), the rate in MB/s of the current step and the time left,
// redrawn at most ten times a second and erased before any text, at the end
// and when a signal ends the run (guard.h). When the texts reach that
// terminal too and the last one did not end its line ("\nCalculating byte
// frequencies..."), the status line is drawn on the line below it and the
// cursor goes back to the text's end when it is erased: standard output's
// bytes are never touched.
//
// On that same terminal an error after a text that did not end its line
// begins a line of its own: the line end goes to standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "settings.h"

// What the status line's bytes are.
enum class Counted : uint8_t {
  kSource,  // encode: source bytes read (done of the total from progress)
  kWritten, // decode: bytes decoded into the destination (Console_Decoded)
  kDecoded, // timing: bytes decoded, every repetition counted (Console_Decoded)
};

struct Console {
  FILE* texts = stdout;
  Counted counted = Counted::kSource;
  unsigned repeats = 1;      // kDecoded: decoder calls per chunk
  bool progress = false;     // the status line may be drawn
  bool shown = false;        // it is on the terminal now
  bool below = false;        // it is drawn on the line under an unended text
  bool sameTerminal = false; // the texts reach the terminal standard error is
  unsigned column = 0;       // characters of the texts' unended last line (0: none)
  std::chrono::steady_clock::time_point start{}; // of the command: the line waits a second
  std::chrono::steady_clock::time_point phase{}; // of the step the bytes count in: the rate's start
  std::chrono::steady_clock::time_point drawn{};
  uint64_t done = 0;     // the latest count; a smaller one begins another step
  uint64_t decoded = 0;  // kWritten, kDecoded: the bytes decoded so far
  uint64_t decodedAtPhase = 0;
};

// The console of a command whose output file is `outputName` (null: none).
Console Console_For(const Settings& settings, const char* outputName, Counted counted);

// Prints a text where the run's texts go, and flushes it.
[[gnu::format(printf, 2, 3)]] void Console_Say(Console& console, const char* format, ...);

// Prints a line on standard error (texts before it flushed first), on a line
// of its own on the terminal (Console_BreakLine).
[[gnu::format(printf, 2, 3)]] void Console_Error(Console& console, const char* format, ...);

// Before an error's text: when the texts' last one left its line open on
// the terminal standard error is, ends that line there, on standard error.
void Console_BreakLine(Console& console);

// `done` bytes of `total` (0: not known); draws the status line when it is due.
void Console_Progress(Console& console, uint64_t done, uint64_t total);

// A decode's bytes so far, told before each Console_Progress.
void Console_Decoded(Console& console, uint64_t bytes);

// Erases the status line if it is shown.
void Console_EndProgress(Console& console);
