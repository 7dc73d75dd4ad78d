// SPDX-License-Identifier: MIT
// The program's fixed texts and the numbers they print.
#pragma once

// Decoder calls per chunk in timing mode, as the usage text says.
inline constexpr unsigned kTimingRepeats = 100;

// Prints the warning text; the driver then ends with 254.
void ShowWarning();

// Prints the usage text and returns its status, 51.
int ShowUsage();

// Prints the usage text alone (`trelk --help`).
void PrintUsage();

// Prints "trelk MAJOR.MINOR.PATCH" (`trelk --version`).
void PrintVersion();
