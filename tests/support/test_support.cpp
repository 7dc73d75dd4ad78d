// SPDX-License-Identifier: MIT
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace trelk_test {

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  // Parameterised suites list the corpus while the test program starts; a
  // missing folder must not stop it there (CorpusFilesOrSkip and Support.CorpusIsThere say so).
  std::error_code missing;
  // With the error_code overload, a folder that cannot be opened gives the end iterator instead of
  // an exception, so the loop runs zero times and the list stays empty.
  for (const auto& entry : fs::directory_iterator(TRELK_CORPUS_DIR, missing))
    if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path().string());
  // Directory order is unspecified; sorting gives the parameterised suites the same order on every
  // start.
  std::sort(files.begin(), files.end());
  return files;
}

namespace {

// Marks the running test skipped for want of the corpus, or failed when the
// corpus is required.
void MissingCorpus() {
  const char* required = std::getenv("TRELK_REQUIRE_CORPUS");
  if (required && *required && std::string(required) != "0") {
    ADD_FAILURE() << "no corpus files in " << TRELK_CORPUS_DIR << ", and TRELK_REQUIRE_CORPUS is set";
    return;
  }
  // The macro returns from this function only, so the test body carries on after it and has to
  // cope with an empty list.
  GTEST_SKIP() << "no corpus files in " << TRELK_CORPUS_DIR << "; configure with -DTRELK_CORPUS_DIR=<folder>";
}

} // namespace

std::vector<std::string> CorpusFilesOrSkip() {
  std::vector<std::string> files = CorpusFiles();
  // GTEST_SKIP expands to a return without a value, which a function returning a vector cannot
  // hold; hence the void helper.
  if (files.empty()) MissingCorpus();
  return files;
}

SymbolCode Code(uint16_t symbol, const std::string& bits) {
  SymbolCode e{};
  e.symbol = symbol;
  e.length = static_cast<uint8_t>(bits.size());
  // Bit k goes to byte k / 8, counted from the top bit: "101" sets 0x80 and 0x20, giving 0xA0. The
  // entry starts zeroed, so only the ones are written.
  for (size_t k = 0; k < bits.size(); ++k)
    if (bits[k] == '1') e.code[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  return e;
}

std::vector<SymbolCode> Codes(const std::vector<std::pair<uint16_t, std::string>>& codes) {
  std::vector<SymbolCode> list;
  for (const auto& [symbol, bits] : codes) list.push_back(Code(symbol, bits));
  return list;
}

void BitWriter::Put(const SymbolCode& code) {
  for (int k = 0; k < code.length; ++k) PutBits((code.code[k / 8] & (0x80 >> (k % 8))) ? "1" : "0");
}

void BitWriter::PutBits(const std::string& bits) {
  for (char c : bits) {
    // A new zero byte is added only when the bit count reaches a multiple of eight, so the unused
    // low bits of the last byte are already the zero fill that Finish promises.
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (c == '1') bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

Bytes BitWriter::Finish() const { return bytes_; }

Bytes PackChunk(const std::vector<SymbolCode>& list, const Bytes& symbols, bool withEnd) {
  // Pointers into `list`, indexed by symbol, so each symbol must be below kSymbolCount; if a
  // symbol occurs twice, the later entry is used.
  const SymbolCode* bySymbol[kSymbolCount] = {};
  for (const auto& e : list) bySymbol[e.symbol] = &e;
  BitWriter writer;
  for (uint8_t s : symbols) {
    if (!bySymbol[s]) throw std::logic_error("symbol without a code");
    writer.Put(*bySymbol[s]);
  }
  // With `withEnd` set, `list` must hold an entry for kEndSymbol.
  if (withEnd) writer.Put(*bySymbol[kEndSymbol]);
  return writer.Finish();
}

// The result refers into `list`, so it must not be used after the list is gone or has been
// changed.
const SymbolCode& CodeOf(const std::vector<SymbolCode>& list, uint16_t symbol) {
  for (const SymbolCode& e : list)
    if (e.symbol == symbol) return e;
  throw std::runtime_error("symbol missing from list");
}

Bytes CorpusFile(const std::string& name) {
  const std::string path = std::string(TRELK_CORPUS_DIR) + "/" + name;
  if (FileExists(path)) return ReadFile(path);
  // Seeding from the name gives each name its own bytes, the same on every call within a run.
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(name)));
  Bytes bytes;
  const bool text = name.ends_with(".txt") || name == "html";
  static const char* const words[] = {"the ", "and ", "Alice ", "said ", "of ", "a ", "to ", "it ", "was ",
                                      "in ", "she ", "you ", "that ", "little ", "very ", "\n", ", ", ". "};
  while (bytes.size() < 150000) {
    if (text) {
      // The smaller of two draws favours the early words: index 0 comes up in 35 of 324 cases,
      // index 17 in 1 of 324.
      const char* w = words[std::min(rng() % 18, rng() % 18)];
      bytes.insert(bytes.end(), w, w + std::strlen(w));
    } else {
      // The smallest of three draws leans to low values: about 7 in 8 bytes fall below 128, which
      // leaves the code lengths something to gain.
      bytes.push_back(static_cast<uint8_t>(std::min({rng() % 256, rng() % 256, rng() % 256})));
    }
  }
  return bytes;
}

CodeList MakeCodeList(const std::vector<SymbolCode>& entries) {
  // Checked before the entries are copied into the list's own storage; the index is built last
  // because it is derived from them.
  if (entries.size() > kSymbolCount) throw std::runtime_error("too many entries");
  CodeList list;
  list.count = static_cast<uint16_t>(entries.size());
  std::copy(entries.begin(), entries.end(), list.entries);
  CodeList_Index(list);
  return list;
}

static std::vector<SymbolCode> Entries(const CodeList& list) {
  return std::vector<SymbolCode>(list.entries, list.entries + list.count);
}

static CodeList TreeCodeList(const uint64_t* counts) {
  HuffTree tree;
  if (HuffTree_Create(kSymbolCount, counts, tree)) throw std::runtime_error("no tree");
  CodeList list;
  // Every symbol must get an entry, those with a zero count included.
  if (HuffTree_ToCodeList(tree, list) != kSymbolCount) throw std::runtime_error("short list");
  return list;
}

std::vector<SymbolCode> TreeList(const uint64_t* counts) { return Entries(TreeCodeList(counts)); }

std::vector<SymbolCode> TreeListFor(const Bytes& source) {
  uint64_t counts[kSymbolCount] = {};
  for (uint8_t b : source) ++counts[b];
  return TreeList(counts);
}

std::vector<SymbolCode> EncoderList(const uint64_t* counts) {
  FrequencyCounts table;
  std::copy(counts, counts + kSymbolCount, table);
  CodeList list;
  if (Encoder_FitCode(table, list)) throw std::runtime_error("no memory for the tree or the fit");
  return Entries(list);
}

std::vector<SymbolCode> EncoderListFor(const Bytes& source) {
  uint64_t counts[kSymbolCount] = {};
  for (uint8_t b : source) ++counts[b];
  return EncoderList(counts);
}

Bytes HeaderBytes(const std::vector<SymbolCode>& list) {
  const std::string text = CodeListIO_Format(static_cast<uint16_t>(list.size()), list.data());
  return Bytes(text.begin(), text.end());
}

Bytes SquishInMemory(const Bytes& source) {
  Bytes squish;
  if (Encode(source, squish)) throw std::runtime_error("not encoded");
  return squish;
}

std::vector<uint64_t> FibonacciCounts(int n) {
  std::vector<uint64_t> counts(kSymbolCount, 0);
  uint64_t a = 1, b = 1;
  // `n` may not exceed kSymbolCount. The values are exact up to n = 93; the next Fibonacci number
  // no longer fits 64 bits and wraps.
  for (int i = 0; i < n; ++i) {
    counts[static_cast<size_t>(i)] = a;
    const uint64_t next = a + b;
    a = b;
    b = next;
  }
  return counts;
}

Bytes RandomBytes(size_t n, uint32_t salt) {
  std::mt19937 rng(salt);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

Bytes RepeatedText(size_t n) {
  // Static, so the corpus file is read or generated once and later calls reuse it.
  static const Bytes text = CorpusFile("alice29.txt");
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = text[i % text.size()];
  return bytes;
}

size_t ThreadsNow() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

size_t ThreadsAtRest() {
  std::thread([] {}).join();
  // The joined thread may stay listed for a moment (under qemu-user for
  // longer): the count once it has held for 100 ms, or after two seconds.
  size_t n = ThreadsNow();
  // Five equal readings in a row, 20 ms apart, end the loop, and any change starts the count
  // again: 3, 2, 2, 2, 2, 2, 2 returns 2.
  for (int held = 0, i = 0; held < 5 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const size_t m = ThreadsNow();
    held = m == n ? held + 1 : 0;
    n = m;
  }
  return n;
}

size_t ThreadsOnceDownTo(size_t expected) {
  // At most 200 waits of 10 ms. The count is then read afresh, so a caller sees a number above
  // `expected` when threads were kept.
  for (int i = 0; i < 200 && ThreadsNow() > expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ThreadsNow();
}

Bytes HighBytes(size_t n, uint32_t salt) {
  Bytes bytes = RandomBytes(n, salt);
  // Setting the top bit moves 0x05 to 0x85 and leaves 0x85 alone, so the low seven bits stay
  // random.
  for (uint8_t& b : bytes) b |= 0x80;
  return bytes;
}

} // namespace trelk_test
