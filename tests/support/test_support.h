// Helpers shared by every test: scratch folders, running the built trelk
// binary, the corpus, hand-made code lists and chunks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "codec/codec.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk_test {

using namespace trelk;

using Bytes = std::vector<uint8_t>;

// ---- files and processes ----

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

struct RunResult {
  int status;            // exit status; 128 + signal when killed by one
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
  // "NAME=value" entries added to the test's environment (replacing a
  // variable of the same name).
  std::vector<std::string> env{};
  // Standard input: the file `stdinFile` (a name in the run's folder, or a
  // full path), or a pipe that delivers `stdinBytes` and then its end;
  // /dev/null when neither is given.
  std::string stdinFile{};
  std::optional<Bytes> stdinBytes{};
};

// Runs the built trelk binary with `args` (argv[1] on) in folder `cwd` and
// waits for its end.
RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd,
                   const RunOptions& options = {});

// The same run, started in the background, for a test that acts on the
// process while it runs (signals). The child has the default disposition for
// every signal and none blocked, whatever the test program inherited.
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

// The corpus files (full paths), README excluded, sorted by name; empty when
// the corpus folder is missing.
std::vector<std::string> CorpusFiles();

// The corpus file `name` ("alice29.txt", "html", "kppkn.gtb", ...), or,
// without the corpus, a stand-in of about its size made here: words and
// lines for a text name, skewed bytes for any other. Tests that need some
// real-looking data run either way; the corpus makes them stronger.
Bytes CorpusFile(const std::string& name);

// ---- codes and chunks ----

// An entry from a symbol and its code as a string of '0' and '1'.
SymbolCode Code(uint16_t symbol, const std::string& bits);
std::vector<SymbolCode> Codes(const std::vector<std::pair<uint16_t, std::string>>& codes);

// Packs codes most significant bit first, as the encoder does.
class BitWriter {
 public:
  void Put(const SymbolCode& code);
  void PutBits(const std::string& bits);
  // The bytes so far, the last one filled with zero bits.
  Bytes Finish() const;
  size_t bits() const { return bits_; }

 private:
  Bytes bytes_;
  size_t bits_ = 0;
};

// A CodeList holding `entries`, with its code index.
CodeList MakeCodeList(const std::vector<SymbolCode>& entries);

// The tree's own list for `counts` (257 counters), before any fit; and the
// same for the bytes of `source`.
std::vector<SymbolCode> TreeList(const uint64_t* counts);
std::vector<SymbolCode> TreeListFor(const Bytes& source);

// The list the encoder makes for `counts` (257 counters): tree, walk, fit.
std::vector<SymbolCode> EncoderList(const uint64_t* counts);
// The list the encoder makes for `source`.
std::vector<SymbolCode> EncoderListFor(const Bytes& source);

// The header text HuffTree_WriteCodeList writes for `list`.
Bytes HeaderBytes(const std::vector<SymbolCode>& list);

// The squish file `ok e` writes for `source`, made in memory by the
// library's whole-buffer encode.
Bytes SquishInMemory(const Bytes& source);

// Counts 1, 1, 2, 3, 5, ... for the first `n` byte values, the rest 0 (257
// counters): the deepest tree a sum of counts allows, past 56 bits from about
// n = 57 and past 64 from n = 66.
std::vector<uint64_t> FibonacciCounts(int n);

// Deterministic pseudo-random bytes.
Bytes RandomBytes(size_t n, uint32_t salt);

} // namespace trelk_test
