#include "support/test_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/platform.h"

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

// Standard output and error go to unlinked temporary files rather than pipes,
// so a large output cannot stall the child while the parent waits, and
// nothing is left behind whatever happens to the test.
static int AnonymousFile() {
  std::string name = (fs::temp_directory_path() / "trelk-run-XXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  unlink(name.c_str());
  return fd;
}

static std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

// The test's environment with `extra` ("NAME=value") added or replaced.
static std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return name(x) == name(entry); }))
      env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

static std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] static void StartChild(const std::string& cwd, const RunOptions& options, int inFd, int outFd,
                                    int errFd, char** argv, char** envp) {
  // Dispositions set to "ignore" and blocked signals survive exec; the run
  // must see the defaults whatever the test program was started with.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  if (options.writeLimit) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const rlim_t size = options.writeLimit ? *options.writeLimit : kRunFileSizeLimit;
  const rlimit fsize{size, size};
  const rlimit cpu{static_cast<rlim_t>(options.seconds), static_cast<rlim_t>(options.seconds) + 1};
  if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(126);

  if (chdir(cwd.c_str()) != 0) _exit(127);
  if (inFd < 0) {
    const char* in = options.stdinFile.empty() ? "/dev/null" : options.stdinFile.c_str();
    if ((inFd = open(in, O_RDONLY | O_CLOEXEC)) < 0) _exit(127);
  }
  if (dup2(inFd, 0) < 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(127);
  execve(argv[0], argv, envp);
  _exit(127);
}

TrelkRun::TrelkRun(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options)
    : seconds_(options.seconds) {
  std::vector<std::string> argStrings{TRELK_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  for (const auto& a : argStrings) command_ += (command_.empty() ? "" : " ") + a;
  std::vector<std::string> envStrings = Environment(options.env);
  std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);

  outFd_ = AnonymousFile();
  errFd_ = AnonymousFile();
  int pipeFds[2] = {-1, -1};
  if (options.stdinBytes && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");

  std::fflush(nullptr);
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) StartChild(cwd, options, pipeFds[0], outFd_, errFd_, argv.data(), envp.data());

  if (options.stdinBytes) {
    close(pipeFds[0]);
    // A child that stops reading early must not end the test program by
    // SIGPIPE: the feeder blocks it for itself and takes EPIPE instead.
    feeder_ = std::thread([fd = pipeFds[1], bytes = *options.stdinBytes] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      trelk::Platform_WriteFull(fd, bytes.data(), bytes.size());
      close(fd);
    });
  }
}

bool TrelkRun::Reap(bool block) {
  if (reaped_) return true;
  pid_t r;
  do r = waitpid(pid_, &wstatus_, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) reaped_ = true;
  return reaped_;
}

bool TrelkRun::WaitUntil(const std::function<bool()>& condition) {
  for (;;) {
    if (condition()) return true;
    if (Reap(false) || std::chrono::steady_clock::now() >= deadline_) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TrelkRun::Signal(int signal) {
  if (!reaped_) kill(pid_, signal);
}

RunResult TrelkRun::Wait() {
  RunResult result{};
  // Most runs take a few milliseconds: poll often at first, then less.
  auto pause = std::chrono::microseconds(50);
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline_) {
      kill(pid_, SIGKILL);
      Reap(true);
      result.timedOut = true;
      ADD_FAILURE() << command_ << ": still running after " << seconds_ << " s; killed";
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(2));
  }
  if (feeder_.joinable()) feeder_.join();
  result.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 128 + WTERMSIG(wstatus_);
  result.out = ReadAll(outFd_);
  result.err = ReadAll(errFd_);
  return result;
}

TrelkRun::~TrelkRun() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (feeder_.joinable()) feeder_.join();
  close(outFd_);
  close(errFd_);
}

RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
  return TrelkRun(args, cwd, options).Wait();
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

Bytes CorpusFile(const std::string& name) {
  const std::string path = std::string(TRELK_CORPUS_DIR) + "/" + name;
  if (FileExists(path)) return ReadFile(path);
  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>{}(name)));
  Bytes bytes;
  const bool text = name.ends_with(".txt") || name == "html";
  static const char* const words[] = {"the ", "and ", "Alice ", "said ", "of ", "a ", "to ", "it ", "was ",
                                      "in ", "she ", "you ", "that ", "little ", "very ", "\n", ", ", ". "};
  while (bytes.size() < 150000) {
    if (text) {
      const char* w = words[std::min(rng() % 18, rng() % 18)];
      bytes.insert(bytes.end(), w, w + std::strlen(w));
    } else {
      bytes.push_back(static_cast<uint8_t>(std::min({rng() % 256, rng() % 256, rng() % 256})));
    }
  }
  return bytes;
}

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
