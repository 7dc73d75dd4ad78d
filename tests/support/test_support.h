// Helpers shared by every test: scratch folders, running the built trelk
// binary, the corpus, hand-made code lists and chunks.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
  int status;      // exit status; 128 + signal when killed by one
  std::string out; // standard output
  std::string err; // standard error
};

// Runs the built trelk binary with `args` (argv[1] on) in folder `cwd`.
RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd);

// The corpus files (full paths), README excluded, sorted by name; empty when
// the corpus folder is missing.
std::vector<std::string> CorpusFiles();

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
