#include "common/platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform_testing.h"

namespace trelk {

// The test hooks' counters (platform_testing.h): calls left before the
// failures begin; negative: no failures asked for. Atomic, since threads may
// call at once.
static std::atomic<int> g_allocationsLeft{-1};
static std::atomic<int> g_readsLeft{-1};
static std::atomic<int> g_readError{0};
static std::atomic<int> g_writesLeft{-1};

// True when the hook counting down in `left` makes this call fail.
static bool HookFails(std::atomic<int>& left) {
  int n = left.load(std::memory_order_relaxed);
  while (n >= 0) {
    if (n == 0) return true;
    if (left.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) break;
  }
  return false;
}

static ssize_t Read(int fd, void* at, size_t n) {
  if (HookFails(g_readsLeft)) {
    errno = g_readError.load(std::memory_order_relaxed);
    return -1;
  }
  return read(fd, at, n);
}

static ssize_t ReadAt(int fd, void* at, size_t n, off_t offset) {
  if (HookFails(g_readsLeft)) {
    errno = g_readError.load(std::memory_order_relaxed);
    return -1;
  }
  return pread(fd, at, n, offset);
}

static ssize_t Write(int fd, const void* at, size_t n) { return HookFails(g_writesLeft) ? 0 : write(fd, at, n); }

// Calls `part(at, n, done)` (a read of up to n bytes into `at`, `done`
// bytes in) until `size` bytes are there, the file ends or a call fails.
template <typename Part>
static long ReadWhole(void* buffer, size_t size, Part&& part) {
  auto* at = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = part(at + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long>(done);
}

long Platform_ReadFull(int fd, void* buffer, size_t size) {
  return ReadWhole(buffer, size, [fd](void* at, size_t n, size_t) { return Read(fd, at, n); });
}

long Platform_ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return ReadWhole(buffer, size, [fd, offset](void* at, size_t n, size_t done) {
    return ReadAt(fd, at, n, static_cast<off_t>(offset + done));
  });
}

int Platform_WriteFull(int fd, const void* buffer, size_t size) {
  auto* at = static_cast<const unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = Write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return 1;
}

long long Platform_RegularFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

void* Platform_Allocate(size_t size) { return HookFails(g_allocationsLeft) ? nullptr : std::malloc(size); }

void Platform_Release(void* block) { std::free(block); }

void Platform_FailAllocationsAfter(int n) { g_allocationsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

void Platform_FailReadsAfter(int n, int osError) {
  g_readError.store(osError, std::memory_order_relaxed);
  g_readsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void Platform_StallWritesAfter(int n) { g_writesLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

} // namespace trelk
