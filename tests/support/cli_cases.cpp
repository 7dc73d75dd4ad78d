// SPDX-License-Identifier: MIT
#include "support/cli_cases.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace trelk_test {

// Works out what a run should print and drives a table case through the built program. RunCase
// passes the case to RunCaseWith with its own options and, unless the thread count is already set
// or the first pass skipped, once more with one thread. Each pass fills a new scratch folder, runs
// the program there and compares status, streams and folder contents. EncodeOutput takes its
// squished total from ChunkSizes, which adds up code lengths and never packs a bit.
const std::string& WarningText() {
  static const std::string text = ReadDataText("warning.txt");
  return text;
}

const std::string& UsageText() {
  static const std::string text = ReadDataText("usage.txt");
  return text;
}

std::string HeaderText(const std::vector<SymbolCode>& list) {
  std::string text = Format("%d\n", static_cast<int>(list.size()));
  for (const SymbolCode& e : list) {
    text += Format("%5d (%2d):", e.symbol, e.length);
    // One byte is printed for each started group of 8 bits: a 12-bit code prints two, an 8-bit
    // code one.
    for (int j = 0; 8 * j < e.length; ++j) text += Format(" %02x", e.code[j]);
    text += "\n";
  }
  return text;
}

std::vector<size_t> ChunkSizes(const Bytes& source) {
  const std::vector<SymbolCode> list = EncoderListFor(source);
  size_t lengths[kSymbolCount] = {};
  // A symbol without an entry in the list keeps length 0.
  for (const SymbolCode& e : list) lengths[e.symbol] = e.length;
  std::vector<size_t> sizes;
  for (std::span<const uint8_t> block : Format_Blocks(source)) {
    size_t bits = lengths[kEndSymbol];
    for (uint8_t b : block) bits += lengths[b];
    // Rounds up to whole bytes: three 2-bit codes and a 5-bit end code make 11 bits, so (11 + 7) /
    // 8 = 2 bytes.
    sizes.push_back((bits + 7) / 8);
  }
  return sizes;
}

std::string EncodeOutput(const std::string& sourceName, const Bytes& source) {
  size_t squished = 0;
  for (size_t size : ChunkSizes(source)) squished += size;
  std::string stats = Format("File %s: Size %zu, squished %zu", sourceName.c_str(), source.size(), squished);
  // An empty source has no ratio, as the division would be by zero. Otherwise 100 bytes squished
  // to 60 give 60 * 8 / 100 = 4.80.
  if (source.empty())
    stats += "\n";
  else
    stats += Format(" (%4.2f bits/symbol)\n", static_cast<double>(squished) * 8.0 / static_cast<double>(source.size()));
  return kEncodeProgress + "\nEncoding file...\n" + stats;
}

std::string DecodeOutput(const std::string& squish, const std::string& dest, size_t total) {
  return "Decoding " + squish + " into " + dest + "...\nTotal unsquished: " + std::to_string(total) + "\n";
}

void WriteBigSource(const std::string& path) {
  const Bytes piece = RepeatedText(1 << 20);
  FILE* big = std::fopen(path.c_str(), "wb");
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), big), piece.size());
  // Buffered data may reach the disk only here, so a failed close counts as a failed write.
  ASSERT_EQ(std::fclose(big), 0);
}

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << '"' << c.name << "\": trelk";
  for (const std::string& word : c.words) *os << ' ' << word;
}

static void RunCaseWith(const CliCase& c, const RunOptions& run) {
  ScratchDir dir;
  std::set<std::string> expectedNames;
  for (const std::string& name : c.fullDevices) {
    // The skip leaves only this function; RunCase has to ask IsSkipped to stop as well.
    if (const std::string why = MakeDevice(dir / name, kFullMajor, kFullMinor); !why.empty()) GTEST_SKIP() << why;
    expectedNames.insert(name);
  }
  for (const auto& [name, bytes] : c.files) {
    WriteFile(dir / name, bytes);
    expectedNames.insert(name);
  }
  const RunResult r = RunTrelk(c.words, dir.path(), run);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);

  std::set<std::string> madeNames;
  for (const auto& [name, bytes] : c.made) {
    madeNames.insert(name);
    expectedNames.insert(name);
    // Fatal, because ReadFile below throws when the file is missing.
    ASSERT_TRUE(FileExists(dir / name)) << name;
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(FileExists(dir / name)) << name;
  for (const auto& [name, bytes] : c.files)
    if (!madeNames.count(name)) {
      EXPECT_EQ(ReadFile(dir / name), bytes) << name << " was changed";
    }
  for (const std::string& name : c.fullDevices)
    EXPECT_TRUE(IsDevice(dir / name, kFullMajor, kFullMinor)) << name << " is no longer the device";
  // The set unites devices, prepared files and made files, so a stray leftover fails here just as
  // a removed input does.
  EXPECT_EQ(FolderNames(dir.path()), expectedNames);
}

void RunCase(const CliCase& c) {
  // Every case as the program runs by default (every processor) and as the
  // one-thread run: the same texts, statuses and files either way.
  RunCaseWith(c, c.run);
  if (testing::Test::IsSkipped()) return;
  const bool threadsSet = std::any_of(c.run.env.begin(), c.run.env.end(),
                                      [](const std::string& e) { return e.rfind("TRELK_THREADS=", 0) == 0; });
  if (threadsSet) return;
  SCOPED_TRACE("TRELK_THREADS=1");
  RunOptions oneThread = c.run;
  // Environment lets this entry replace a value inherited from the test's own environment.
  oneThread.env.push_back("TRELK_THREADS=1");
  RunCaseWith(c, oneThread);
}

// Leading and trailing separators vanish: "--a  b!" becomes "a_b". Names differing only in
// punctuation collide, and GoogleTest rejects duplicates within a suite.
std::string TestName(const std::string& text) {
  std::string name;
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

} // namespace trelk_test
