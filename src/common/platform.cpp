// SPDX-License-Identifier: MIT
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
static std::atomic<int> g_workerAllocationsLeft{-1};
static thread_local bool t_workerStorage = false;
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

static ssize_t WriteAt(int fd, const void* at, size_t n, off_t offset) {
  return HookFails(g_writesLeft) ? 0 : pwrite(fd, at, n, offset);
}

// Calls `part(at, n, done)` (a write of up to n bytes from `at`, `done`
// bytes in) until all `size` bytes are written or a call fails.
template <typename Part>
static Error WriteWhole(const void* buffer, size_t size, ErrorKind failure, Part&& part) {
  auto* at = static_cast<const unsigned char*>(buffer);
  for (size_t done = 0; done < size;) {
    const ssize_t n = part(at + done, size - done, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {failure, 0, errno};
    }
    if (n == 0) return {failure, 0, EIO}; // no progress, and no errno to tell why
    done += static_cast<size_t>(n);
  }
  return {};
}

// Calls `part(at, n, done)` (a read of up to n bytes into `at`, `done`
// bytes in) until `size` bytes are there, the file ends or a call fails.
template <typename Part>
static Error ReadWhole(void* buffer, size_t size, size_t& got, ErrorKind failure, Part&& part) {
  auto* at = static_cast<unsigned char*>(buffer);
  got = 0;
  while (got < size) {
    const ssize_t n = part(at + got, size - got, got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {failure, 0, errno};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return {};
}

Error Platform_ReadFull(int fd, void* buffer, size_t size, size_t& got, ErrorKind failure) {
  return ReadWhole(buffer, size, got, failure, [fd](void* at, size_t n, size_t) { return Read(fd, at, n); });
}

Error Platform_ReadAt(int fd, void* buffer, size_t size, uint64_t offset, size_t& got, ErrorKind failure) {
  return ReadWhole(buffer, size, got, failure, [fd, offset](void* at, size_t n, size_t done) {
    return ReadAt(fd, at, n, static_cast<off_t>(offset + done));
  });
}

Error Platform_WriteFull(int fd, const void* buffer, size_t size, ErrorKind failure) {
  return WriteWhole(buffer, size, failure, [fd](const void* at, size_t n, size_t) { return Write(fd, at, n); });
}

Error Platform_WriteAt(int fd, const void* buffer, size_t size, uint64_t offset, ErrorKind failure) {
  return WriteWhole(buffer, size, failure, [fd, offset](const void* at, size_t n, size_t done) {
    return WriteAt(fd, at, n, static_cast<off_t>(offset + done));
  });
}

void OwnedFd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

long long Platform_RegularFileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

bool Platform_MayAllocate() {
  if (t_workerStorage && HookFails(g_workerAllocationsLeft)) return false;
  return !HookFails(g_allocationsLeft);
}

void Platform_MarkWorkerStorage(bool on) { t_workerStorage = on; }

void* Platform_Allocate(size_t size) {
  if (Platform_MayAllocate()) return std::malloc(size);
  errno = ENOMEM; // as malloc leaves it
  return nullptr;
}

void Platform_Release(void* block) { std::free(block); }

void Platform_FailAllocationsAfter(int n) { g_allocationsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

void Platform_FailWorkerAllocationsAfter(int n) {
  g_workerAllocationsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void Platform_FailReadsAfter(int n, int osError) {
  g_readError.store(osError, std::memory_order_relaxed);
  g_readsLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed);
}

void Platform_StallWritesAfter(int n) { g_writesLeft.store(n < 0 ? -1 : n, std::memory_order_relaxed); }

} // namespace trelk
