// SPDX-License-Identifier: MIT
// Running the built trelk binary for end-to-end tests: private scratch
// folders, runs bounded in time and in the size of the files they write,
// and what a run printed and how it ended. Nothing here knows the library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>

#include <gtest/gtest.h>

namespace trelk_test {

using Bytes = std::vector<uint8_t>;

// ---- files ----

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& bytes);
void WriteFile(const std::string& path, const std::string& text);
bool FileExists(const std::string& path);
// The size of the file at `path`, -1 when there is none.
off_t FileSize(const std::string& path);
// The names in `folder`, "." and ".." left out.
std::set<std::string> FolderNames(const std::string& folder);

// Makes the character device `major`:`minor` named `path` (mode 0666), so a
// test points the program at a device of its own and never at the machine's
// /dev/full or /dev/null, which a fault in the program could remove. Returns
// an empty string when made, else why not (mknod needs root):
//   if (auto why = MakeDevice(dir / "full", 1, 7); !why.empty()) GTEST_SKIP() << why;
std::string MakeDevice(const std::string& path, unsigned major, unsigned minor);
// True when `path` is still that character device.
bool IsDevice(const std::string& path, unsigned major, unsigned minor);
inline constexpr unsigned kNullMajor = 1, kNullMinor = 3; // /dev/null
inline constexpr unsigned kFullMajor = 1, kFullMinor = 7; // /dev/full

// ---- data files (tests/data) ----

// The full path of tests/data/`name`.
std::string DataPath(const std::string& name);
// The bytes of tests/data/`name`; a missing file fails the test, naming the
// switch that writes it.
Bytes ReadData(const std::string& name);
std::string ReadDataText(const std::string& name);

// Compares what the program printed or wrote with the data file `name`. With
// TRELK_REWRITE_GOLDEN=1 in the environment it writes `actual` into the file
// instead (in the source tree), for a change that is meant; review the diff.
void ExpectGolden(const std::string& name, const Bytes& actual);
void ExpectGolden(const std::string& name, const std::string& actual);
bool RewritingGolden();

// ---- runs of the binary ----

struct RunResult {
  int status = -1;       // exit status; 128 + signal when killed by one
  std::string out;       // standard output
  std::string err;       // standard error
  bool timedOut = false; // killed by the parent when its time was up
};

// Every run of the binary is bounded, so a fault that loops or writes without
// end fails its test instead of hanging the suite or filling the disk.
inline constexpr int kRunSeconds = 60;
inline constexpr uint64_t kRunFileSizeLimit = uint64_t{1} << 30;

struct RunOptions {
  // CPU time (RLIMIT_CPU) and wall-clock time; past the wall clock the
  // parent kills the child with SIGKILL and the test fails.
  int seconds = kRunSeconds;
  // Every file the child writes, its standard output and error included, is
  // limited (RLIMIT_FSIZE) to kRunFileSizeLimit bytes, and a write past that
  // ends it by SIGXFSZ. With writeLimit set, the limit is that many bytes and
  // SIGXFSZ is ignored, so the write fails with EFBIG: an ordinary write error
  // as a full disk gives one.
  std::optional<uint64_t> writeLimit{};
  // The address space (RLIMIT_AS) in bytes, from the program's start on, as
  // `ulimit -v` sets it; none when unset.
  std::optional<uint64_t> addressSpace{};
  // "NAME=value" entries added to the test's environment (replacing a
  // variable of the same name).
  std::vector<std::string> env{};
  // Standard input, the first of these given: the descriptor `stdinFd` (the
  // caller's; it stays open in the parent), the file `stdinFile` (a name in
  // the run's folder, or a full path), or a pipe that delivers `stdinBytes`
  // and then its end; /dev/null when none is given.
  int stdinFd = -1;
  std::string stdinFile{};
  std::optional<Bytes> stdinBytes{};
  // The program to run in place of the built trelk binary (argv[0]), such
  // as TRELK_FAILING_ALLOCATIONS_BINARY, the program with the library's
  // allocation hook set from TRELK_TEST_ALLOCATIONS=n (tests/CMakeLists.txt).
  std::string program{};
  // Standard output the descriptor `stdoutFd` (the caller's, which stays
  // open in the parent: a pipe it reads and closes early, as `| head`
  // would; `out` is then empty), else an unlinked file that takes all.
  int stdoutFd = -1;
};

// ---- starting a program: the one launcher of every run ----

// The words that start `program` (empty: the built trelk binary) with
// `args`. The build's own programs (trelk, TRELK_FAILING_ALLOCATIONS_BINARY)
// are started through the words of TRELK_TEST_LAUNCHER when it is set, such
// as "qemu-s390x -L /usr/s390x-linux-gnu" for a build for another machine
// (scripts/cross.sh); its first word is looked up in PATH here, so the child
// needs no search.
std::vector<std::string> LaunchWords(const std::string& program, const std::vector<std::string>& args);
// The same words for a shell script, each single-quoted.
std::string LaunchShellWords(const std::string& program = {});
// TRELK_TEST_LAUNCHER, or null when it is unset or empty: for a test whose
// limits would bound the launcher rather than the program.
const char* Launcher();

// How the child of a run is set up between fork and exec.
struct ChildSetup {
  std::string cwd;
  int in = -1, out = -1, err = -1; // given descriptors, or -1:
  std::string stdinFile{};         // in: this file (/dev/null when empty)
  std::string stdoutFile{};        // out: this file, created or emptied
  uint64_t fileSizeLimit = kRunFileSizeLimit; // RLIMIT_FSIZE
  bool ignoreFileSizeSignal = false;          // SIGXFSZ ignored: a write past the limit fails with EFBIG
  uint64_t addressSpace = 0;                  // RLIMIT_AS; 0: none
  int seconds = kRunSeconds;                  // RLIMIT_CPU
};

// In the child: every signal at its default and none blocked, the limits,
// the folder, descriptors 0, 1 and 2 and no others (ctest and shells leave
// some open), then `argv` (LaunchWords) with `envp`. Only async-signal-safe
// calls; ends with 126 when a limit cannot be set, 127 when the rest fails.
[[noreturn]] void LaunchChild(const ChildSetup& setup, char** argv, char** envp);

// The child of every run has the default disposition for every signal and
// none blocked, and only descriptors 0, 1 and 2 open, whatever the test
// program inherited (ctest and shells leave others open).

// Runs the built trelk binary with `args` (argv[1] on) in folder `cwd` and
// waits for its end.
RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd,
                   const RunOptions& options = {});

// The same run, started in the background, for a test that acts on the
// process while it runs (signals).
class TrelkRun {
 public:
  TrelkRun(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options = {});
  // Kills and reaps a child that is still running.
  ~TrelkRun();
  TrelkRun(const TrelkRun&) = delete;
  TrelkRun& operator=(const TrelkRun&) = delete;

  // Tests `condition` about once a millisecond until it holds (true), or
  // until the child has ended or its time is up (false).
  bool WaitUntil(const std::function<bool()>& condition);
  void Signal(int signal);
  pid_t pid() const { return pid_; }
  // Waits for the end (killing the child once its time is up) and returns
  // what it did; once only.
  RunResult Wait();

 private:
  bool Reap(bool block);

  pid_t pid_ = -1;
  bool reaped_ = false;
  int wstatus_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  std::chrono::steady_clock::time_point deadline_;
  int seconds_;
  std::string command_;
  std::thread feeder_; // writes stdinBytes into the pipe
};

// True when process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path);

// A fixture for command-line tests: a scratch folder of the test's own, and
// runs of the binary in it.
//   TEST_F(CliTest, Something) { WriteFile(dir / "src", ...); RunResult r = Run({"ok", "e", "src", "s.sq"}); }
class CliTest : public testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return RunTrelk(args, dir.path(), options);
  }
  ScratchDir dir;
};

// The test's environment with `extra` ("NAME=value") added or replaced, for
// a child's exec.
std::vector<std::string> Environment(const std::vector<std::string>& extra);

} // namespace trelk_test
