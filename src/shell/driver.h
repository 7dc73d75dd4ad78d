// SPDX-License-Identifier: MIT
// The driver: the command line. It reads the command word, makes the
// settings (settings.h) and runs one command (commands.h); the library does
// the work and the shell prints its texts.
//
//   trelk ok e  <source> <squish>   encode
//   trelk ok d  <squish> <dest>     decode, threaded decoder
//   trelk ok D  <squish> <dest>     decode, portable decoder
//   trelk ok dt <squish>            time the threaded decoder
//   trelk ok Dt <squish>            time the portable decoder
//   trelk ok f  <squish> <dest>     decode, fast-table decoder
//   trelk ok ft <squish>            time the fast-table decoder
//   trelk ok z [OPTION]... [FILE]...  the filter (filter.h)
//   trelk ok ?                      usage
#pragma once

// Runs one command from the command-line words (argv[0] is the program's
// name) and returns the exit status: 54 when the command ran to its end
// (shell/exit_status.h).
int Trelk_Main(int argc, char** argv);
