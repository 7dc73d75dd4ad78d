// The one way a failure of the program becomes text: a library error, with
// the names of the files the command works on, turns into its one line on
// the console and its exit status (exit_status.h; the README lists them all).
#pragma once

#include "trelk/trelk.h"

// The files of the command that failed; a name the command lacks is null.
struct ReportNames {
  const char* source = nullptr;
  const char* squish = nullptr;
  const char* dest = nullptr;
};

// REQUIRES: `error` is a failure.
// Prints the error's line (to standard error for the source's count, else
// standard output) and returns the exit status for it.
int Shell_Report(const trelk::Error& error, const ReportNames& names);
