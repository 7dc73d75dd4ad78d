// The driver: the start-up order of the modules, the command line, the
// warning and usage texts, and the encode and decode sequences. It does no
// compression work itself; it owns the settings (settings.h), the squish
// name, the frequency table, the symbol/code list and the decode table
// reference, and calls the other modules in a fixed order.
//
//   trelk ok e  <source> <squish>   encode
//   trelk ok d  <squish> <dest>     decode, threaded decoder
//   trelk ok D  <squish> <dest>     decode, portable decoder
//   trelk ok dt <squish>            time the threaded decoder
//   trelk ok Dt <squish>            time the portable decoder
//   trelk ok ?                      usage
#pragma once

// Runs each module's start-up routine once, in order: shell, decode table,
// frequency count, tree.
void Trelk_StartUp();

// Runs one command from the command-line words (argv[0] is the program's
// name) and returns the exit status: 54 when the command ran to its end. Some
// failures end the process from inside a step, with their own status
// (common/exit_status.h).
int Trelk_Main(int argc, char** argv);

// Prints the warning text; the driver then ends with 254.
void ShowWarning();

// Prints the usage text and ends the process with 51.
[[noreturn]] void ShowUsage();
