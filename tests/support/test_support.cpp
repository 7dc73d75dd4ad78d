#include "support/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>


namespace fs = std::filesystem;

namespace trelk_test {

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "trelk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  WriteFile(path, Bytes(text.begin(), text.end()));
}

bool FileExists(const std::string& path) { return fs::exists(path); }

static std::string Slurp(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd) {
  // Output goes to files rather than pipes so a large output cannot stall
  // the child while the parent waits.
  char outName[] = "/tmp/trelk-out-XXXXXX";
  char errName[] = "/tmp/trelk-err-XXXXXX";
  int outFd = mkstemp(outName);
  int errFd = mkstemp(errName);
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(TRELK_BINARY));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TRELK_BINARY, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  RunResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  lseek(outFd, 0, SEEK_SET);
  lseek(errFd, 0, SEEK_SET);
  result.out = Slurp(outFd);
  result.err = Slurp(errFd);
  close(outFd);
  close(errFd);
  unlink(outName);
  unlink(errName);
  return result;
}

std::vector<std::string> CorpusFiles() {
  std::vector<std::string> files;
  // Parameterised suites list the corpus while the test program starts; a
  // missing folder must not stop it there (Support.CorpusIsThere says so).
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(TRELK_CORPUS_DIR, missing))
    if (entry.is_regular_file() && entry.path().filename() != "README.md") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

SymbolCode Code(uint16_t symbol, const std::string& bits) {
  SymbolCode e{};
  e.symbol = symbol;
  e.length = static_cast<uint8_t>(bits.size());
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
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (c == '1') bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
}

Bytes BitWriter::Finish() const { return bytes_; }

CodeList MakeCodeList(const std::vector<SymbolCode>& entries) {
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
  CodeList list = TreeCodeList(counts);
  if (FitCode_Fit(table, list)) throw std::runtime_error("no memory for the fit");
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
  for (int i = 0; i < n; ++i) {
    counts[i] = a;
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

} // namespace trelk_test
