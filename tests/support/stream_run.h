// SPDX-License-Identifier: MIT
// Runs of the built binary with its standard streams set up as a user's
// shell would: input from a pipe or a file, output to a named file or a pipe,
// standard error on a pseudo-terminal, a file-size limit that ends the run by
// SIGXFSZ unless the program handles it. RunTrelk (cli_support.h) covers the
// plain runs; these are for the tests of pipes, terminals and limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_support.h"

namespace trelk_test {

struct StreamOptions {
  int seconds = kRunSeconds; // wall clock; past it the child is killed and the test fails
  // Standard input: a pipe that delivers these bytes and then its end, else
  // the file `stdinFile` (a name in the run's folder, or a full path), else
  // /dev/null.
  std::optional<Bytes> stdinBytes{};
  std::chrono::milliseconds stdinPause{0}; // between MiB pieces of stdinBytes: a slow pipe
  std::string stdinFile{};
  // Standard output: the file `stdoutFile` (created or emptied; the result's
  // `out` is then empty), else a pipe whose bytes are the result's `out`.
  std::string stdoutFile{};
  // Standard error on a pseudo-terminal in raw mode; `err` is what it showed.
  bool stderrTerminal = false;
  // Standard output on that same terminal too (with stderrTerminal): `out`
  // stays empty and `err` holds what both streams showed, in order.
  bool stdoutTerminal = false;
  // Sent to the run once the terminal has shown a status line (a drawing
  // ends with "\x1b[K"); 0: none.
  int signalAtStatusLine = 0;
  // RLIMIT_FSIZE for the run; SIGXFSZ keeps its default action, so a program
  // that does not ignore it is ended by it.
  uint64_t fileSizeLimit = kRunFileSizeLimit;
  std::vector<std::string> env{}; // "NAME=value", added or replacing
  std::string program{};          // run in place of the built binary (argv[0])
};

RunResult RunStreams(const std::vector<std::string>& args, const std::string& cwd, const StreamOptions& options = {});

} // namespace trelk_test
