// SPDX-License-Identifier: MIT
// The guard of the file a command is writing (the squish file of an encode,
// the destination of a decode): SIGINT, SIGTERM, SIGHUP or SIGPIPE (a reader
// of the texts or of the output that left early) while it is armed
// removes it (a regular file behind a symbolic link is emptied, the link
// kept), and the run then ends by that same signal, as its caller expects.
// Only a regular file is touched: /dev/null, a FIFO or a terminal named as
// the output is left alone. SIGXFSZ is ignored, so a write past the file-size
// limit fails like any other write and the command's own cleanup runs.
//
// The signal handler needs its state in static storage; this file holds it
// (report.cpp holds the only other such state, for an end by std::terminate).
#pragma once

// Installs the handlers; once, before any command, on the thread that will
// run it (a signal that lands on another thread is handed to that one).
void Guard_Install();

// Just before the output is created: armed when `name` is free now, so that a
// signal cannot find the new file unguarded. An existing file is not ours to
// remove until it is open (Guard_Opened).
void Guard_ArmIfFree(const char* name);

// The output `name` is open as `fd`: armed when it is a regular file.
void Guard_Opened(const char* name, int fd);

// A failure's end, once its cleanup was done: the guard is off, and a
// descriptor it kept is closed. A command that succeeds leaves the guard
// armed until the process ends, so that no signal can end the run by itself
// and leave the output: the output's last close (the guard's own descriptor,
// behind a link; a close that may take a while as the system flushes a big
// file) happens as the process exits, when no handler runs any more, and a
// signal before it removes the output as any earlier one does.
void Guard_Disarm();

// A failure the library had no chance to clean up after: the output goes
// as after a signal (removed; behind a symbolic link, emptied), and the
// guard is off.
void Guard_RemoveOutput();

// Writes `bytes` (a drawing or an erasing of the status line, console.h) to
// standard error with SIGINT, SIGTERM and SIGHUP held back, and records
// whether the line is on the terminal after them: a signal that ends the run
// erases the line exactly when it is there.
void Guard_WriteStatusLine(const char* bytes, bool shown);
