// SPDX-License-Identifier: MIT
// A close that takes its time, loaded into the trelk program with
// LD_PRELOAD, for the tests of a signal that arrives while the output is
// being closed (as a close that flushes a big file over an old one does).
// Every close of a descriptor of the file TRELK_TEST_SLOW_CLOSE names first
// makes the file closing.N (N = 1, 2, ... in the order of those closes) in
// the folder TRELK_TEST_SLOW_CLOSE_MARKS, then waits TRELK_TEST_SLOW_CLOSE_MS
// milliseconds (a signal that ends the process ends the wait), then closes.
// Without those variables it is the plain close.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using CloseCall = int (*)(int);

CloseCall RealClose() {
  static const auto real = reinterpret_cast<CloseCall>(dlsym(RTLD_NEXT, "close"));
  return real;
}

bool IsSlowFile(int fd) {
  const char* slow = std::getenv("TRELK_TEST_SLOW_CLOSE");
  struct stat a, b;
  return slow && fd >= 0 && fstat(fd, &a) == 0 && stat(slow, &b) == 0 && S_ISREG(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void MarkAndWait() {
  static int closes = 0;
  const char* marks = std::getenv("TRELK_TEST_SLOW_CLOSE_MARKS");
  const char* ms = std::getenv("TRELK_TEST_SLOW_CLOSE_MS");
  if (!marks || !ms) return;
  char name[4096];
  std::snprintf(name, sizeof name, "%s/closing.%d", marks, ++closes);
  const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) RealClose()(fd);
  const long wait = std::atol(ms);
  timespec left{wait / 1000, (wait % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

} // namespace

extern "C" int close(int fd) {
  if (IsSlowFile(fd)) {
    const int saved = errno;
    MarkAndWait();
    errno = saved;
  }
  return RealClose()(fd);
}
