// SPDX-License-Identifier: MIT
// The encode and decode commands: each is one call of the library's
// file-level encode or decode, with the program's texts printed from its
// steps, the output file guarded against signals, and a failure turned into
// its text and status (report.h).
#pragma once

#include "settings.h"

// `ok e <source> <squish>`; returns the exit status.
int EncodeCommand(const Settings& settings, const char* sourceName, const char* squishName);

// `ok d|D|f <squish> <dest>`, and `ok dt|Dt|ft <squish>` with a null
// `destName` (settings.TimingMode 1); returns the exit status.
int DecodeCommand(const Settings& settings, const char* squishName, const char* destName);
