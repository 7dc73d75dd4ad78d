// SPDX-License-Identifier: MIT
#include "support/cli_support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace trelk_test {

// mkdtemp replaces the six X in place, so the string holds the real folder name only after the
// call and is stored only then.
ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "trelk-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload keeps a failed removal from throwing out of a destructor, which would
// end the test program.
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

// lstat looks at the name itself, so a dangling symbolic link counts as existing; FileSize follows
// links and gives -1 for the same name.
bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// -1 keeps a missing file apart from an empty one, whose size is 0.
off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Returns the reason for a failure as text fit for GTEST_SKIP, or an empty string once the node
// exists.
std::string MakeDevice(const std::string& path, unsigned major, unsigned minor) {
  if (geteuid() != 0) return "needs root to make a private device node (mknod)";
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) != 0)
    return "mknod " + path + ": " + std::strerror(errno);
  chmod(path.c_str(), 0666); // past the umask
  return "";
}

// Because lstat does not follow links, a symbolic link to the right device does not pass, nor does
// a regular file left in the device's place.
bool IsDevice(const std::string& path, unsigned major, unsigned minor) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor);
}

// Compares the link texts in /proc as they stand, so `path` must be absolute and free of symbolic
// links. A process that is already gone gives an empty listing and so false; a descriptor closed
// during the scan reads as an empty path and is passed over.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code gone;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
    std::error_code closed;
    if (fs::read_symlink(fd.path(), closed) == path) return true;
  }
  return false;
}

std::string DataPath(const std::string& name) { return std::string(TRELK_TEST_DATA_DIR) + "/" + name; }

// Unset, empty and exactly "0" mean no; any other value, even "no", turns rewriting on.
bool RewritingGolden() {
  const char* rewrite = std::getenv("TRELK_REWRITE_GOLDEN");
  return rewrite && *rewrite && std::string(rewrite) != "0";
}

// Unlike ReadFile, a missing file does not throw: it records a failure and gives empty bytes, so
// the rest of the test still runs.
Bytes ReadData(const std::string& name) {
  const std::string path = DataPath(name);
  if (!FileExists(path)) {
    ADD_FAILURE() << path << " is missing; TRELK_REWRITE_GOLDEN=1 writes it from the program";
    return {};
  }
  return ReadFile(path);
}

std::string ReadDataText(const std::string& name) {
  const Bytes bytes = ReadData(name);
  return std::string(bytes.begin(), bytes.end());
}

void ExpectGolden(const std::string& name, const Bytes& actual) {
  if (RewritingGolden()) {
    WriteFile(DataPath(name), actual);
    std::printf("rewrote %s (%zu bytes)\n", DataPath(name).c_str(), actual.size());
    return;
  }
  const Bytes expected = ReadData(name);
  if (expected == actual) return;
  // Finds the first differing byte: "abc" against "abd" gives 2. When one side is a prefix of the
  // other, it stops at the shorter length, and the two sizes in the message tell the rest.
  size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  ADD_FAILURE() << "differs from " << DataPath(name) << " at byte " << at << " (" << actual.size() << " bytes, "
                << expected.size() << " in the file); TRELK_REWRITE_GOLDEN=1 rewrites the file if the change is meant";
}

// Text that is not being rewritten goes through EXPECT_EQ rather than the byte overload, so the
// failure shows the differing text and not just an offset.
void ExpectGolden(const std::string& name, const std::string& actual) {
  if (RewritingGolden()) return ExpectGolden(name, Bytes(actual.begin(), actual.end()));
  EXPECT_EQ(actual, ReadDataText(name)) << "differs from " << DataPath(name)
                                        << "; TRELK_REWRITE_GOLDEN=1 rewrites the file if the change is meant";
}

// Standard output and error go to unlinked temporary files rather than pipes,
// so a large output cannot stall the child while the parent waits, and
// nothing is left behind whatever happens to the test.
static int AnonymousFile() {
  std::string name = (fs::temp_directory_path() / "trelk-run-XXXXXX").string();
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("mkostemp failed");
  // The unlinked file lives on until its last descriptor closes. The child gets its copy through
  // dup2, which does not carry over the close-on-exec flag.
  unlink(name.c_str());
  return fd;
}

// The child writes through the same open file description and leaves its offset at the end, where
// a plain read would find nothing; pread with its own offset starts from 0.
static std::string ReadAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buffer, sizeof buffer, at)) > 0; at += n)
    text.append(buffer, static_cast<size_t>(n));
  return text;
}

static void WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return; // the child closed its end
    done += static_cast<size_t>(n);
  }
}

// An entry in `extra` replaces the inherited one of the same name: with "TRELK_THREADS=1" given,
// an inherited "TRELK_THREADS=8" is left out, so the program cannot find the older value first.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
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

// The pointers lead into the strings' own buffers, so the vector must outlive them unchanged until
// execve. The closing null is what ends argv and envp.
static std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

const char* Launcher() {
  const char* launcher = std::getenv("TRELK_TEST_LAUNCHER");
  return launcher && *launcher ? launcher : nullptr;
}

// The launcher goes only before the two binaries named here; any other program runs directly. A
// launcher of "wrap -q" with the argument "d" gives: wrap's full path, "-q", the binary, "d".
std::vector<std::string> LaunchWords(const std::string& program, const std::vector<std::string>& args) {
  const std::string target = program.empty() ? std::string(TRELK_BINARY) : program;
  std::vector<std::string> words;
  const char* launcher = Launcher();
  if (launcher && (target == TRELK_BINARY || target == TRELK_FAILING_ALLOCATIONS_BINARY)) {
    std::istringstream in(launcher);
    for (std::string w; in >> w;) words.push_back(w);
    // execve does not search PATH, so a bare launcher name is resolved here. If no folder holds
    // it, the word stays as it is.
    if (words[0].find('/') == std::string::npos) {
      const char* path = std::getenv("PATH");
      std::istringstream dirs(path ? path : "/usr/bin:/bin");
      for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + words[0]).c_str(), X_OK) == 0) {
          words[0] = dir + "/" + words[0];
          break;
        }
    }
  }
  words.push_back(target);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

std::string LaunchShellWords(const std::string& program) {
  std::string line;
  for (const std::string& w : LaunchWords(program, {})) {
    std::string quoted = "'";
    // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : w) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += (line.empty() ? "" : " ") + quoted + "'";
  }
  return line;
}

// Runs in the forked child and never returns. Exit status 126 means a resource limit could not be
// set, 127 that the folder, the streams or the exec failed.
void LaunchChild(const ChildSetup& setup, char** argv, char** envp) {
  // Dispositions set to "ignore" and blocked signals survive exec; the run
  // must see the defaults whatever the test program was started with.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // The calls for SIGKILL and SIGSTOP fail, as their dispositions cannot change; the result is
  // ignored for that reason.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
  // With SIGXFSZ ignored, a write past the limit fails with EFBIG, which the program can report,
  // instead of killing it.
  if (setup.ignoreFileSizeSignal) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const rlimit fsize{setup.fileSizeLimit, setup.fileSizeLimit};
  // This counts processor time summed over all threads, so a parallel run can reach it before the
  // parent's deadline. The soft limit sends SIGXCPU, the hard one a second later SIGKILL.
  const rlimit cpu{static_cast<rlim_t>(setup.seconds), static_cast<rlim_t>(setup.seconds) + 1};
  if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) _exit(126);
  const rlimit space{setup.addressSpace, setup.addressSpace};
  if (setup.addressSpace > 0 && setrlimit(RLIMIT_AS, &space) != 0) _exit(126);

  // Comes before the opens below, so relative stdinFile and stdoutFile names are found in the
  // run's folder.
  if (chdir(setup.cwd.c_str()) != 0) _exit(127);
  int in = setup.in, out = setup.out;
  if (in < 0) {
    const char* name = setup.stdinFile.empty() ? "/dev/null" : setup.stdinFile.c_str();
    if ((in = open(name, O_RDONLY | O_CLOEXEC)) < 0) _exit(127);
  }
  if (out < 0 && (out = open(setup.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0)
    _exit(127);
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(setup.err, 2) < 0) _exit(127);
  // Descriptors the test program inherited without close-on-exec (ctest
  // leaves some) would be the child's too, and a test that looks at what
  // the child has open would find them.
  if (close_range(3, ~0u, 0) != 0)
    for (int fd = 3; fd < 65536; ++fd) close(fd);
  execve(argv[0], argv, envp);
  _exit(127);
}

TrelkRun::TrelkRun(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options)
    : seconds_(options.seconds) {
  std::vector<std::string> argStrings = LaunchWords(options.program, args);
  for (const auto& a : argStrings) command_ += (command_.empty() ? "" : " ") + a;
  std::vector<std::string> envStrings = Environment(options.env);
  std::vector<char*> argv = Pointers(argStrings), envp = Pointers(envStrings);

  // With the caller's own stdoutFd nothing is captured: outFd_ stays -1 and the result's `out`
  // stays empty.
  outFd_ = options.stdoutFd >= 0 ? -1 : AnonymousFile();
  errFd_ = AnonymousFile();
  // A descriptor wins over a file, and a file over bytes. Without a descriptor or a pipe, inFd is
  // -1 and LaunchChild opens the file or /dev/null.
  const bool feed = options.stdinFd < 0 && options.stdinFile.empty() && options.stdinBytes;
  int pipeFds[2] = {-1, -1};
  if (feed && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  const int inFd = options.stdinFd >= 0 ? options.stdinFd : pipeFds[0];

  std::fflush(nullptr);
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    LaunchChild({.cwd = cwd, .in = inFd, .out = outFd_ >= 0 ? outFd_ : options.stdoutFd, .err = errFd_, .stdinFile = options.stdinFile,
                 .fileSizeLimit = options.writeLimit ? *options.writeLimit : kRunFileSizeLimit,
                 .ignoreFileSizeSignal = options.writeLimit.has_value(),
                 .addressSpace = options.addressSpace.value_or(0), .seconds = options.seconds},
                argv.data(), envp.data());
  }

  if (feed) {
    // While the parent held a read end, writes to a full pipe would block forever after the
    // child's exit instead of failing with EPIPE, and joining the feeder would hang.
    close(pipeFds[0]);
    // A child that stops reading early must not end the test program by
    // SIGPIPE: the feeder blocks it for itself and takes EPIPE instead.
    feeder_ = std::thread([fd = pipeFds[1], bytes = *options.stdinBytes] {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      WriteAll(fd, bytes);
      // Closing the write end is what gives the child its end of input.
      close(fd);
    });
  }
}

// Once waitpid has collected the child, its pid may belong to another process, so reaped_ guards
// every later wait and kill. Returns false while the child still runs.
bool TrelkRun::Reap(bool block) {
  if (reaped_) return true;
  pid_t r;
  do r = waitpid(pid_, &wstatus_, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) reaped_ = true;
  return reaped_;
}

// The condition is tested before the child's state, so one that already holds counts even after
// the child has ended. Passing the deadline only returns false here; the killing is left to Wait
// and the destructor.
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
    // The pauses run 50, 100, 200, 400, 800, 1600 and then 2000 microseconds, where they stay.
    pause = std::min<std::chrono::microseconds>(2 * pause, std::chrono::milliseconds(2));
  }
  if (feeder_.joinable()) feeder_.join();
  // A death by signal is reported the way shells do: SIGKILL, signal 9, gives 137.
  result.status = WIFEXITED(wstatus_) ? WEXITSTATUS(wstatus_) : 128 + WTERMSIG(wstatus_);
  if (outFd_ >= 0) result.out = ReadAll(outFd_);
  result.err = ReadAll(errFd_);
  return result;
}

// Covers a test that leaves without calling Wait. The child is killed before the join, since the
// feeder may be blocked on a pipe that the child no longer reads, and destroying a joinable thread
// would end the program.
TrelkRun::~TrelkRun() {
  if (!reaped_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  if (feeder_.joinable()) feeder_.join();
  if (outFd_ >= 0) close(outFd_);
  close(errFd_);
}

RunResult RunTrelk(const std::vector<std::string>& args, const std::string& cwd, const RunOptions& options) {
  return TrelkRun(args, cwd, options).Wait();
}

} // namespace trelk_test
