// The small platform layer: raw reads and writes on a file handle that never
// stop short on their own, the size of a regular file, and heap allocation
// that tests can make fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace trelk {

// Reads up to `size` bytes, retrying short and interrupted reads until the
// end of the file. Returns the bytes read (fewer than `size` only at the end
// of the file), or -1 on a read error.
long Platform_ReadFull(int fd, void* buffer, size_t size);

// As Platform_ReadFull, with pread from `offset` on: the handle's own
// position is neither used nor moved, so threads may read one handle at once.
long Platform_ReadAt(int fd, void* buffer, size_t size, uint64_t offset);

// Writes all `size` bytes; returns 1 on success, 0 on an error or a write
// that makes no progress.
int Platform_WriteFull(int fd, const void* buffer, size_t size);

// The size of the handle's file when it is a regular file; -1 when it is
// anything else (a pipe, a terminal, a device) or cannot be told.
long long Platform_RegularFileSize(int fd);

// Like malloc; returns null when the heap has nothing or when a test has
// asked for failures (platform_testing.h).
void* Platform_Allocate(size_t size);
void Platform_Release(void* block);

// False when a test has asked for failures and this allocation is past them
// (platform_testing.h); true otherwise. For storage the system takes rather
// than Platform_Allocate, such as a thread's state, so that the test hook
// reaches it too.
bool Platform_MayAllocate();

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

// Closes a stream when its owner goes, also when a failure ends a step early.
struct Platform_CloseStream {
  void operator()(FILE* f) const { std::fclose(f); }
};
// Releases a Platform_Allocate block when its owner goes.
struct Platform_ReleaseBlock {
  void operator()(void* p) const { Platform_Release(p); }
};

} // namespace trelk
