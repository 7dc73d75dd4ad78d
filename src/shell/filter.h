// SPDX-License-Identifier: MIT
// `trelk ok z [OPTION]... [FILE]...`: the program as a filter, with the
// options, texts and statuses of the usual compressors, for tar -I, make,
// shell scripts and anything else that reads 0 as success.
//
//   no FILE, or `-`    standard input to standard output
//   FILE...            FILE -> FILE.sq in place (-d: FILE.sq -> FILE), the
//                      input removed once its output is whole (-k keeps it)
//   -c                 to standard output, the inputs kept
//   -d                 decode, with the fast-table decoder on every core
//   -t                 decode and write nothing
//   -k -f -q -v -S SUF -T N, -h, -V; short options combine, `--` ends them
//
// A file's output is written under a temporary name in its folder and
// renamed into place only when whole; it gets the input's mode, owner and
// times. Each file is done on its own: one that fails does not stop the rest.
// The bytes are those of `ok e` and `ok f`, made by the same library calls
// (the program's EncodeFile and DecodeFile), on the streams through their
// /dev/std* names.
//
// Status: 0 when every file was done, 1 when any failed, 2 when some were
// skipped with a warning and none failed. Nothing is printed on success
// (a status line on a terminal's standard error aside); errors and warnings
// go to standard error as "trelk: NAME: reason".
#pragma once

// `words` are the words after `z`; returns the exit status.
int FilterCommand(int count, char** words);
