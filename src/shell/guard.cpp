// SPDX-License-Identifier: MIT
#include "guard.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The writing thread's identity and a signal sent to it, from a handler: the
// kernel's thread id and tgkill on Linux, else (chosen when CMake configures
// the build) pthread_self and pthread_kill, async-signal-safe since POSIX.1-2008.
#if TRELK_HAVE_TGKILL
using ThreadId = pid_t;
ThreadId ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }
bool SameThread(ThreadId a, ThreadId b) { return a == b; }
void SignalThread(ThreadId thread, int signal) { syscall(SYS_tgkill, getpid(), thread, signal); }
#else
using ThreadId = pthread_t;
ThreadId ThisThread() { return pthread_self(); }
bool SameThread(ThreadId a, ThreadId b) { return pthread_equal(a, b) != 0; }
void SignalThread(ThreadId thread, int signal) { pthread_kill(thread, signal); }
#endif

enum Mode : int { kOff = 0, kRemove = 1, kEmpty = 2 };

// Written while `g_mode` is kOff, and before it is set (SetMode), so that the
// handler, which reads it first, never sees a half-set guard. A name longer
// than a path may be cannot be opened anyway.
char g_name[PATH_MAX + 1];
int g_fd = -1; // kEmpty: a descriptor of the target, which the handler truncates
volatile sig_atomic_t g_mode = kOff;
volatile sig_atomic_t g_statusLine = 0; // the status line is shown: the handler erases it

// The handler runs on the thread that sets the guard (a signal that lands on
// another is handed to it), so only the compiler could move the stores of
// g_name and g_fd across the one of g_mode, which is volatile while they
// are not; the signal fences forbid it, on both sides of the store.
void SetMode(Mode mode) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_mode = mode;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// The thread that runs the command, and so writes the output: the library's
// workers only compute, and hand their work to it.
ThreadId g_mainThread{};

// Removes or empties the guarded output. Async-signal-safe.
void CleanUp() {
  const sig_atomic_t mode = g_mode;
  std::atomic_signal_fence(std::memory_order_seq_cst); // g_name and g_fd are read after g_mode
  if (mode == kRemove) unlink(g_name);
  if (mode == kEmpty && g_fd >= 0) (void)!ftruncate(g_fd, 0);
}

extern "C" void CleanUpAndDie(int signal) {
  // Async-signal-safe calls only. The signal may land on a worker thread; the
  // cleanup must run on the writing thread, which a handler stops, or a
  // write after the emptying would fill the target again.
  const int saved = errno;
  if (!SameThread(ThisThread(), g_mainThread)) {
    SignalThread(g_mainThread, signal);
    errno = saved;
    return;
  }
  if (g_statusLine) (void)!write(STDERR_FILENO, "\r\x1b[K", 4);
  CleanUp();
  std::signal(signal, SIG_DFL);
  std::raise(signal); // delivered once the handler returns: the run ends by it
}

bool SetName(const char* name) {
  if (std::strlen(name) > PATH_MAX) return false;
  if (std::strcmp(g_name, name) != 0) {
    SetMode(kOff); // a name being rewritten is no name to remove
    std::strcpy(g_name, name);
  }
  return true;
}

} // namespace

void Guard_Install() {
  g_mainThread = ThisThread();
  struct sigaction action = {};
  action.sa_handler = CleanUpAndDie;
  sigemptyset(&action.sa_mask);
  // SIGPIPE: the reader of the texts or of the output went, and the run
  // ends as other tools do then, by that signal, with its file cleaned up.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&action.sa_mask, s); // one cleanup at a time
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(s, &action, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

void Guard_ArmIfFree(const char* name) {
  Guard_Disarm();
  struct stat st;
  if (lstat(name, &st) != 0 && errno == ENOENT && SetName(name)) SetMode(kRemove);
}

void Guard_Opened(const char* name, int fd) {
  struct stat st, link;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !SetName(name)) {
    Guard_Disarm();
    return;
  }
  if (lstat(name, &link) == 0 && S_ISLNK(link.st_mode)) {
    SetMode(kOff);
    if (g_fd < 0) g_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    SetMode(g_fd >= 0 ? kEmpty : kOff);
  } else {
    SetMode(kRemove);
  }
}

void Guard_WriteStatusLine(const char* bytes, bool shown) {
  sigset_t held, before;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  std::fputs(bytes, stderr);
  g_statusLine = shown ? 1 : 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr); // a signal held back arrives here
}

void Guard_Disarm() {
  SetMode(kOff);
  if (g_fd >= 0) close(g_fd);
  g_fd = -1;
}

void Guard_RemoveOutput() {
  sigset_t held, before;
  sigemptyset(&held);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&held, s);
  pthread_sigmask(SIG_BLOCK, &held, &before); // one cleanup at a time
  CleanUp();
  Guard_Disarm();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}
