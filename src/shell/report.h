// SPDX-License-Identifier: MIT
// The one way a failure of the program becomes text: a library error, with
// the names of the files the command works on, turns into its line (or none)
// and its exit status, from one table (report.cpp; the README lists them
// all). A failure that comes from the system adds one line on standard
// error, "trelk: NAME: REASON"; a file that is no squish file adds
// "trelk: NAME: not a squish file (header line N)".
#pragma once

#include "console.h"
#include "trelk/trelk.h"

// The files of the command that failed; a name the command lacks is null.
// An encode has a source, a decode none.
struct ReportNames {
  const char* source = nullptr;
  const char* squish = nullptr;
  const char* dest = nullptr;
};

// REQUIRES: `error` is a failure.
// Prints the error's texts and returns the exit status for it.
int Shell_Report(Console& console, const trelk::Error& error, const ReportNames& names);

// The one failure that reaches no Error: memory so short that the C++
// runtime cannot even allocate the exception that would carry it to the
// library's caller, and the process is ended by std::terminate. While a
// Shell_MemoryWatch lives, such an end (no exception under way, and a heap
// that still refuses a small block) becomes the library's failure `kind`
// with ENOMEM: the output cleaned up as the library cleans up after that
// failure (an encode's squish file removed, a decode's destination kept),
// its texts and its status, as Shell_Report gives them. Any other
// std::terminate ends the run as before. Shell_MemoryStep names the kind of
// each later step. One watch at a time, on the thread that runs the command.
class Shell_MemoryWatch {
public:
  Shell_MemoryWatch(Console& console, const ReportNames& names, trelk::ErrorKind kind);
  ~Shell_MemoryWatch();
  Shell_MemoryWatch(const Shell_MemoryWatch&) = delete;
  Shell_MemoryWatch& operator=(const Shell_MemoryWatch&) = delete;
};
void Shell_MemoryStep(trelk::ErrorKind kind);
