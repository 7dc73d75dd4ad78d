#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform_testing.h"

namespace trelk {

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
  return ReadWhole(buffer, size, [fd](void* at, size_t n, size_t) { return read(fd, at, n); });
}

long Platform_ReadAt(int fd, void* buffer, size_t size, uint64_t offset) {
  return ReadWhole(buffer, size, [fd, offset](void* at, size_t n, size_t done) {
    return pread(fd, at, n, static_cast<off_t>(offset + done));
  });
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

long long Platform_RegularFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

// Negative: no failures asked for. Atomic, since threads may allocate at once.
static std::atomic<int> g_allocationsLeft{-1};

bool Platform_MayAllocate() {
  int left = g_allocationsLeft.load(std::memory_order_relaxed);
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocationsLeft.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
  }
  return true;
}

void* Platform_Allocate(size_t size) { return Platform_MayAllocate() ? std::malloc(size) : nullptr; }

void Platform_Release(void* block) { std::free(block); }

void Platform_FailAllocationsAfter(int n) { g_allocationsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

} // namespace trelk
