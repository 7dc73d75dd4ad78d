// The driver: the start-up order of the modules, the command line, and the
// encode and decode sequences. It does no compression work itself; it owns
// the settings (settings.h), the squish name, the frequency table, the
// symbol/code list and the decode table, calls the library's steps in a
// fixed order, and prints the texts between them.
//
//   trelk ok e  <source> <squish>   encode
//   trelk ok d  <squish> <dest>     decode, threaded decoder
//   trelk ok D  <squish> <dest>     decode, portable decoder
//   trelk ok dt <squish>            time the threaded decoder
//   trelk ok Dt <squish>            time the portable decoder
//   trelk ok f  <squish> <dest>     decode, fast-table decoder
//   trelk ok ft <squish>            time the fast-table decoder
//   trelk ok ?                      usage
#pragma once

// Runs each module's start-up routine once, in order: shell, decode table,
// frequency count, tree.
void Trelk_StartUp();

// Runs one command from the command-line words (argv[0] is the program's
// name) and returns the exit status: 54 when the command ran to its end
// (shell/exit_status.h). The usage text ends the process itself, with 51.
int Trelk_Main(int argc, char** argv);
