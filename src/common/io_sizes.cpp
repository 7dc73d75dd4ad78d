// SPDX-License-Identifier: MIT
#include "common/io_sizes.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if TRELK_HAVE_TMPFS_MAGIC
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include "common/platform.h"

namespace trelk {

// Sorts an open descriptor by what lies behind it, maps that place to a write size, and writes
// buffers in slices of a size the caller passes. A descriptor that cannot be examined counts as
// kOther, so sorting never fails. Enlarging a pipe is likewise best effort, while the two writers
// stop at the first slice that fails and return its error.
IoPlace Io_PlaceOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return IoPlace::kOther;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return IoPlace::kPipe;
  if (!S_ISREG(st.st_mode)) return IoPlace::kOther;
#if TRELK_HAVE_TMPFS_MAGIC
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC)) return IoPlace::kMemory;
#endif
  return IoPlace::kDisk; // elsewhere a tmpfs takes the disk's smaller writes
}

// kOther leaves the switch and shares the final return with any value outside the enum.
size_t Io_WriteBytes(IoPlace place) {
  switch (place) {
    case IoPlace::kDisk: return kIoDiskWriteBytes;
    case IoPlace::kMemory: return kIoMemoryWriteBytes;
    case IoPlace::kPipe: return kIoPipeWriteBytes;
    case IoPlace::kOther: break;
  }
  return kIoOtherWriteBytes;
}

#if TRELK_HAVE_PIPE_SIZE
// The largest pipe buffer this process may ask for; 0 when it cannot be told.
static int PipeMaxBytes() {
  FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
  if (!f) return 0;
  long most = 0;
  // Text that is not a number, a negative value or one above 2^30 becomes 0, which also keeps the
  // cast to int in range.
  if (std::fscanf(f, "%ld", &most) != 1 || most < 0 || most > (1L << 30)) most = 0;
  std::fclose(f);
  return static_cast<int>(most);
}
#endif

void Io_EnlargePipe(int fd) {
#if TRELK_HAVE_PIPE_SIZE
  const int saved = errno; // nothing about this call reaches the caller
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    // Read once per process, on the first pipe seen; later calls reuse the value, even if the
    // system's limit changes.
    static const int most = PipeMaxBytes();
    const int now = fcntl(fd, F_GETPIPE_SZ);
    // Only ever grows the buffer; a refusal is ignored and the pipe keeps its size.
    if (most > 0 && now >= 0 && now < most) (void)fcntl(fd, F_SETPIPE_SZ, most);
  }
  errno = saved;
#else
  (void)fd; // a pipe keeps the size the system gives it
#endif
}

// With size 10 and slice 4 it writes 4, 4 and 2 bytes; size 0 writes nothing. The slice must not
// be 0, or the loop would never advance.
Error Io_WriteSliced(int fd, const void* bytes, size_t size, size_t slice, ErrorKind failure) {
  auto* at = static_cast<const unsigned char*>(bytes);
  for (size_t done = 0; done < size; done += slice)
    if (Error e = Platform_WriteFull(fd, at + done, size - done < slice ? size - done : slice, failure)) return e;
  return {};
}

Error Io_WriteSlicedAt(int fd, const void* bytes, size_t size, uint64_t offset, size_t slice, ErrorKind failure) {
  auto* at = static_cast<const unsigned char*>(bytes);
  for (size_t done = 0; done < size; done += slice)
    if (Error e = Platform_WriteAt(fd, at + done, size - done < slice ? size - done : slice, offset + done, failure))
      return e;
  return {};
}

} // namespace trelk
