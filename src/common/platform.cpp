#include "common/platform.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

long Platform_ReadFull(int fd, void* buffer, size_t size) {
  auto* at = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, at + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

int Platform_WriteFull(int fd, const void* buffer, size_t size) {
  auto* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

int Platform_AtEndOfFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return 0;
  off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return -1;
  return pos >= st.st_size ? 1 : 0;
}

int Platform_SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

static int g_allocationsLeft = -1;

void* Platform_Allocate(size_t size) {
  if (g_allocationsLeft == 0) return nullptr;
  if (g_allocationsLeft > 0) --g_allocationsLeft;
  return std::malloc(size);
}

void Platform_Release(void* block) { std::free(block); }

void Platform_FailAllocationsAfter(int n) { g_allocationsLeft = n < 0 ? -1 : n; }

static ExitHook g_exitHook = nullptr;

void Trelk_SetExitHook(ExitHook hook) { g_exitHook = hook; }

void Trelk_Exit(int status) {
  std::fflush(nullptr);
  if (g_exitHook) g_exitHook(status);
  std::exit(status);
}
