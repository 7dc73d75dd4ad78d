#include "api/squish_stream.h"

#include <cerrno>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io_sizes.h"

namespace trelk {

namespace {

// The stream's buffer: glibc takes no size for a buffer it makes itself and
// read a cookie's pipe 8 KiB at a time, a system call and often a wait for
// the writer for every 8 KiB; a buffer of the pipe's size takes what the
// pipe holds at once.
constexpr size_t kCountingBufferBytes = size_t{1} << 20;

struct CountingReader {
  int fd;
  off64_t position = 0;
  char* buffer = nullptr; // the stream's, kCountingBufferBytes; released with the reader
  ~CountingReader() { Platform_Release(buffer); }
};

ssize_t CountingRead(void* cookie, char* buffer, size_t size) {
  auto* reader = static_cast<CountingReader*>(cookie);
  ssize_t n;
  do n = read(reader->fd, buffer, size);
  while (n < 0 && errno == EINTR);
  if (n > 0) reader->position += n;
  return n;
}

int CountingSeek(void* cookie, off64_t* offset, int whence) {
  auto* reader = static_cast<CountingReader*>(cookie);
  if (whence != SEEK_CUR || *offset != 0) {
    errno = ESPIPE;
    return -1;
  }
  *offset = reader->position;
  return 0;
}

int CountingClose(void* cookie) {
  auto* reader = static_cast<CountingReader*>(cookie);
  const int closed = close(reader->fd);
  delete reader;
  return closed;
}

} // namespace

Error SquishStream_Open(const char* name, std::unique_ptr<FILE, Platform_CloseStream>& stream) {
  OwnedFd fd(open(name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {ErrorKind::kSquishOpen, 0, errno};
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    FILE* file = fdopen(fd.get(), "rb");
    if (!file) return {ErrorKind::kSquishOpen, 0, errno};
    fd.release();
    stream.reset(file);
    return {};
  }
  Io_EnlargePipe(fd.get());
  std::unique_ptr<CountingReader> reader(new (std::nothrow) CountingReader{fd.get()});
  if (reader) reader->buffer = static_cast<char*>(Platform_Allocate(kCountingBufferBytes));
  if (!reader || !reader->buffer) return {ErrorKind::kSquishOpen, 0, ENOMEM};
  char* const buffer = reader->buffer;
  FILE* counted = fopencookie(reader.get(), "rb", {CountingRead, nullptr, CountingSeek, CountingClose});
  if (!counted) return {ErrorKind::kSquishOpen, 0, errno};
  // The stream's close closes the descriptor and ends the reader.
  reader.release();
  fd.release();
  setvbuf(counted, buffer, _IOFBF, kCountingBufferBytes);
  stream.reset(counted);
  return {};
}

} // namespace trelk
