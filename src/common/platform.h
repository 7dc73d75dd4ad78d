// The small platform layer: raw reads and writes on a file handle that never
// stop short on their own, the end-of-file test on a handle, the same-file
// test, heap allocation that tests can make fail, and the one way a step deep
// inside a command ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Reads up to `size` bytes, retrying short and interrupted reads until the
// end of the file. Returns the bytes read (fewer than `size` only at the end
// of the file), or -1 on a read error.
long Platform_ReadFull(int fd, void* buffer, size_t size);

// Writes all `size` bytes; returns 1 on success, 0 on an error or a write
// that makes no progress.
int Platform_WriteFull(int fd, const void* buffer, size_t size);

// 1 when the handle's position stands at (or past) the end of its file, 0
// when bytes remain or the handle is not a regular file, -1 on an error.
int Platform_AtEndOfFile(int fd);

// 1 when both names refer to one existing file (same device and inode, so
// hard links and other spellings count), 0 otherwise.
int Platform_SameFile(const char* a, const char* b);

// Like malloc; returns null when the heap has nothing or when a test has
// asked for failures with Platform_FailAllocationsAfter.
void* Platform_Allocate(size_t size);
void Platform_Release(void* block);
// Test hook: the next `n` allocations succeed, the ones after fail; a
// negative `n` turns failures off again.
void Platform_FailAllocationsAfter(int n);

// Ends the process with `status` after flushing every open stream. Tests and
// fuzz targets install a hook that must not return (it throws); the process
// then lives on.
[[noreturn]] void Trelk_Exit(int status);
using ExitHook = void (*)(int status);
void Trelk_SetExitHook(ExitHook hook);
