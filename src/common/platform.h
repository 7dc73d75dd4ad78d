// SPDX-License-Identifier: MIT
// The small platform layer: raw reads and writes on a file handle that never
// stop short on their own, the size of a regular file, an owned descriptor,
// and heap allocation that tests can make fail (platform_testing.h).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "trelk/trelk.h"

namespace trelk {

// The reads and writes give their failure as an Error of the caller's
// `failure` kind, with the errno of the system call that failed, taken right
// after it.

// Reads up to `size` bytes, retrying short and interrupted reads until the
// end of the file, and sets `got` to the bytes read (fewer than `size` only
// at the end of the file). Fails with `failure` on a read error (`got`
// unspecified).
Error Platform_ReadFull(int fd, void* buffer, size_t size, size_t& got, ErrorKind failure);

// As Platform_ReadFull, with pread from `offset` on: the handle's own
// position is neither used nor moved, so threads may read one handle at once.
Error Platform_ReadAt(int fd, void* buffer, size_t size, uint64_t offset, size_t& got, ErrorKind failure);

// Writes all `size` bytes, retrying short and interrupted writes. Fails with
// `failure` on a write error; a write that takes no bytes sets no errno and
// fails with EIO, the system's word for an output that does not take what it
// is given. What was written before stays.
Error Platform_WriteFull(int fd, const void* buffer, size_t size, ErrorKind failure);

// As Platform_WriteFull, with pwrite from `offset` on: the handle's own
// position is neither used nor moved, so threads may write one file at once.
Error Platform_WriteAt(int fd, const void* buffer, size_t size, uint64_t offset, ErrorKind failure);

// The size of the handle's file when it is a regular file; -1 when it is
// anything else (a pipe, a terminal, a device) or cannot be told.
long long Platform_RegularFileSize(int fd);

// Like malloc; returns null, with errno ENOMEM, when the heap has nothing or
// when a test has asked for failures (platform_testing.h).
void* Platform_Allocate(size_t size);
void Platform_Release(void* block);

// The failure of an allocation that just gave null (Platform_Allocate, a
// nothrow new): `kind` with the errno it left. Called right after it.
inline Error Platform_AllocationFailure(ErrorKind kind) { return {kind, 0, errno}; }

// False when a test has asked for failures and this allocation is past them
// (platform_testing.h); true otherwise. For storage the system takes rather
// than Platform_Allocate, such as a thread's state, so that the test hook
// reaches it too.
bool Platform_MayAllocate();

// While on, the calling thread's allocations are the storage of a parallel
// run's second or later worker (common/pool.h), which the test hook can fail
// alone (platform_testing.h).
void Platform_MarkWorkerStorage(bool on);

// The allocator of the library's own containers, so that the test hook
// reaches their storage too: a failed Platform_Allocate throws std::bad_alloc,
// as std::allocator would, and the step that owns the container turns that
// into its error.
template <class T>
struct Platform_Allocator {
  using value_type = T;
  Platform_Allocator() = default;
  template <class U>
  Platform_Allocator(const Platform_Allocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* block = Platform_Allocate(n * sizeof(T));
    if (!block) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) noexcept { Platform_Release(block); }
  template <class U>
  bool operator==(const Platform_Allocator<U>&) const noexcept { return true; }
};
template <class T>
using Platform_Vector = std::vector<T, Platform_Allocator<T>>;

// n value-initialised T in one Platform_Allocate block, destroyed and
// released with the object: the small tables of a step (an entry per worker
// or per slot), made without a container that throws.
template <class T>
class Platform_Array {
public:
  Platform_Array() = default;
  Platform_Array(const Platform_Array&) = delete;
  Platform_Array& operator=(const Platform_Array&) = delete;
  ~Platform_Array() { Clear(); }
  // Replaces the entries with n new ones. Fails with `failure` (no entries).
  Error Make(size_t n, ErrorKind failure) {
    Clear();
    if (n > SIZE_MAX / sizeof(T)) return {failure, 0, ENOMEM};
    void* block = Platform_Allocate(n * sizeof(T));
    if (!block) return Platform_AllocationFailure(failure);
    static_assert(alignof(T) <= alignof(std::max_align_t), "malloc's alignment serves");
    items_ = static_cast<T*>(block);
    for (size_t i = 0; i < n; ++i) new (items_ + i) T();
    size_ = n;
    return {};
  }
  void Clear() {
    for (size_t i = 0; i < size_; ++i) items_[i].~T();
    Platform_Release(items_);
    items_ = nullptr;
    size_ = 0;
  }
  size_t size() const { return size_; }
  void Swap(Platform_Array& other) {
    std::swap(items_, other.items_);
    std::swap(size_, other.size_);
  }
  T& operator[](size_t i) { return items_[i]; }
  const T& operator[](size_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + size_; }

private:
  T* items_ = nullptr;
  size_t size_ = 0;
};

// A descriptor closed when its owner goes, also when a failure ends a step
// early. -1: none.
class OwnedFd {
public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

private:
  int fd_;
};

// Closes a stream when its owner goes, also when a failure ends a step early.
struct Platform_CloseStream {
  void operator()(FILE* f) const { std::fclose(f); }
};
// Releases a Platform_Allocate block when its owner goes.
struct Platform_ReleaseBlock {
  void operator()(void* p) const { Platform_Release(p); }
};

// ---- calls that differ between systems (platform_os.cpp) ----
// Each has a portable fallback, chosen when CMake configures the build
// (TRELK_HAVE_*; TRELK_FORCE_FALLBACKS takes the fallbacks everywhere).

// Sets `fd` to a new file in `folder`, open for reading and writing, that has
// no name, so nothing is left of it whatever ends the process. With
// O_TMPFILE (Linux) it never has one; elsewhere, or where the folder's file
// system refuses that, it is made with a name (mkstemp) that is removed at
// once. Fails with `failure`.
Error Platform_OpenUnnamedFile(const char* folder, OwnedFd& fd, ErrorKind failure);

// A read-only stream over bytes the caller keeps, for text read with the
// stream functions (a squish header in memory). It is made on the first Open
// and pointed at new bytes by the next ones, with no allocation. With
// fopencookie (glibc) it reads the bytes themselves; the fallback reads a
// copy of their first kPlatformMemoryStreamBytes through fmemopen, past which
// it reads zero bytes, not the end of the stream.
inline constexpr size_t kPlatformMemoryStreamBytes = size_t{64} << 10;
class Platform_MemoryStream {
public:
  Platform_MemoryStream() = default;
  Platform_MemoryStream(const Platform_MemoryStream&) = delete;
  Platform_MemoryStream& operator=(const Platform_MemoryStream&) = delete;
  ~Platform_MemoryStream();
  // Points the stream at `bytes`, from the first. Fails with `failure` when
  // the stream cannot be made.
  Error Open(std::span<const uint8_t> bytes, ErrorKind failure);
  FILE* get() const { return stream_; }

  // The stream's own calls (platform_os.cpp).
  struct Calls;

private:
  FILE* stream_ = nullptr;
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
  [[maybe_unused]] size_t copied_ = 0; // the fallback: bytes of buffer_ last copied from `bytes_`
  // The stream's buffer (fopencookie), or the copy it reads (fmemopen).
  char buffer_[kPlatformMemoryStreamBytes];
};

} // namespace trelk
