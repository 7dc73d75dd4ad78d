// SPDX-License-Identifier: MIT
// What the trelk command line prints, worked out apart from the program's
// writer and packer, and a table of end-to-end cases run against the built
// binary: each case runs in a fresh scratch folder, and its exit status,
// both output streams byte for byte and the files it leaves are checked.
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace trelk_test {

// The decode commands, one per decoder: every decode case runs with each.
inline constexpr const char* kDecodeCommands[] = {"d", "D", "f"};

// The warning (no `ok`) and the usage text, from tests/data/warning.txt and
// usage.txt (CliTexts rewrites them with TRELK_REWRITE_GOLDEN=1).
const std::string& WarningText();
const std::string& UsageText();
inline const std::string kNotUnderstood = "Trelk: Didn't comprehend parameters\n\n";

// What `ok e` prints up to the creation of the squish file.
inline const std::string kEncodeProgress =
    "\nCalculating byte frequencies..."
    "\nCreating Huff tree"
    "\nConvert tree to symbol/code list...";

// The header text of `list`: the count line, then "%5d (%2d):" and one
// " %02x" per started byte of the code for each entry.
std::string HeaderText(const std::vector<SymbolCode>& list);

// The chunks `ok e` writes for `source`, as sizes in bytes: for each block of
// up to kBlockBytes, the codes of its bytes and the end code, filled up to a
// whole byte; an empty source still gives one chunk.
std::vector<size_t> ChunkSizes(const Bytes& source);

// Everything `ok e <sourceName> <squish>` prints when it succeeds.
std::string EncodeOutput(const std::string& sourceName, const Bytes& source);
// Everything `ok d|D|f <squish> <dest>` prints when it succeeds.
std::string DecodeOutput(const std::string& squish, const std::string& dest, size_t total);

// The longest header the format allows: "257\n", then for each entry
// "%5d (%2d):", at most 8 times " %02x", and "\n".
inline constexpr size_t kLongestHeader = 4 + kSymbolCount * (11 + 8 * 3 + 1);

// Writes 160 MB of text (RepeatedText) to `path`: an encode of it writes
// chunks for a few tenths of a second, time enough to act on the run.
void WriteBigSource(const std::string& path);

// ---- the case table ----

using Files = std::vector<std::pair<std::string, Bytes>>;

struct CliCase {
  std::string name{};
  std::vector<std::string> words{}; // argv[1] on
  Files files{};                    // made in the folder before the run
  int status = -1;
  std::string out{};
  std::string err{};
  Files made{};                      // must exist afterwards, holding exactly these bytes
  std::vector<std::string> absent{}; // must not exist afterwards
  // Private /dev/full devices (1:7) made in the folder before the run; they
  // must still be there afterwards. Without root the case is skipped.
  std::vector<std::string> fullDevices{};
  RunOptions run{}; // standard input, time limit
};

void PrintTo(const CliCase& c, std::ostream* os);

// Runs the case in a fresh folder and checks everything it names; every file
// prepared for the run must be untouched unless `made` says otherwise, and
// the folder must hold nothing else afterwards. Then again with
// TRELK_THREADS=1, unless the case sets it.
void RunCase(const CliCase& c);

// A case's name as a test name: its letters and digits, every other run of
// characters one '_'.
std::string TestName(const std::string& text);
struct CaseName {
  template <class Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return TestName(info.param.name);
  }
};

// Each file of cases has its own suite:
//   class CliEncode : public testing::TestWithParam<CliCase> {};
//   TEST_P(CliEncode, Run) { RunCase(GetParam()); }
//   INSTANTIATE_TEST_SUITE_P(Cases, CliEncode, testing::ValuesIn(EncodeCases()), CaseName());

} // namespace trelk_test
