// SPDX-License-Identifier: MIT
// The command shell's settings: one object, made by the driver from the
// command word and the environment before a command's first step, then only
// read. The names are the program's old flags.
#pragma once

#include <cstdint>

#include "trelk/trelk.h"

struct Settings {
  uint16_t WriteOutput = 1;        // 1: decoded data goes to the destination; 0 in timing mode
  uint16_t TimingMode = 0;         // 1 for `dt`, `Dt` and `ft`
  uint16_t UseThreadedDecoder = 1; // 1: threaded decoder; 0: portable (`D`, `Dt`) or fast-table (`f`, `ft`)
  uint16_t UseFastDecoder = 0;     // 1: fast-table decoder (`f`, `ft`)
  unsigned Threads = 0;            // TRELK_THREADS for `e` and `f`: 0 = every processor; 1 for the others
  bool Progress = true;            // TRELK_PROGRESS is not "0": a status line on a terminal
};

// The decoder the settings choose.
trelk::DecoderKind Settings_Decoder(const Settings& settings);

// Reads TRELK_THREADS (a whole number 1..1024; unset or empty leaves 0,
// every processor) and TRELK_PROGRESS into `settings`. A TRELK_THREADS that
// is not such a number is ignored with one line on standard error.
void Settings_ReadEnvironment(Settings& settings, bool usesThreads);
