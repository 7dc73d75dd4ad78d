// SPDX-License-Identifier: MIT
#include "api/squish_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io_sizes.h"

namespace trelk {

// Wraps a read-only descriptor in a stdio stream, with a larger buffer for anything but a regular
// file.
Error SquishFile_Open(const char* name, std::unique_ptr<FILE, Platform_CloseStream>& stream) {
  OwnedFd fd(open(name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {ErrorKind::kSquishOpen, 0, errno};
  struct stat st;
  // A failed fstat counts as not regular; the open goes on.
  const bool regular = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!regular) Io_EnlargePipe(fd.get());
  FILE* file = fdopen(fd.get(), "rb");
  if (!file) return {ErrorKind::kSquishOpen, 0, errno};
  // The stream owns the descriptor now; fd must not close it too.
  fd.release();
  // Pipe-sized reads rather than the default's page at a time.
  if (!regular) setvbuf(file, nullptr, _IOFBF, size_t{1} << 16);
  stream.reset(file);
  return {};
}

} // namespace trelk
