// The file-level calls: what `trelk ok e` and `trelk ok d|D|f` do on disk,
// step by step, with the cleanup after a failure. The shell prints its texts
// from the step callbacks; everything else about files lives here.
//
// What a failure leaves:
//   encode  no squish file. From its creation on, a failure removes it; when
//           the name is a symbolic link the link stays and its target is
//           emptied; a squish that is no regular file (a device, a FIFO) is
//           left alone. A failure before it is created leaves the name as it
//           was.
//   decode  the destination holds the chunks before the failing one; the
//           caller documents that (and removes it after a signal).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_sizes.h"
#include "platform.h"
#include "codec/codec.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

const char* SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

namespace {

// True when both names refer to one existing file (same device and inode, so
// hard links and other spellings count).
bool SameFile(const char* a, const char* b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// What a failure does to an output file it opened: a regular file goes; a
// regular file behind a symbolic link is emptied, so that the link stays and
// its target holds nothing half-written; anything else is not the run's.
enum class Cleanup { kLeave, kRemove, kEmpty };

Cleanup CleanupFor(const char* name, int fd) {
  struct stat st, link;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Cleanup::kLeave;
  return lstat(name, &link) == 0 && S_ISLNK(link.st_mode) ? Cleanup::kEmpty : Cleanup::kRemove;
}

void Discard(const char* name, Cleanup cleanup) {
  const int saved = errno; // the failure's own errno is what the caller reports
  if (cleanup == Cleanup::kRemove) unlink(name);
  if (cleanup == Cleanup::kEmpty) (void)!truncate(name, 0); // follows the link to its target
  errno = saved;
}

// A descriptor closed when its owner goes, also when a failure ends a step early.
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
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

private:
  int fd_;
};

void Tell(const Callbacks& callbacks, Step step, int fd = -1) {
  if (callbacks.step) callbacks.step(callbacks.user, step, fd);
}

// The errno of the system call that just failed, for an error that comes
// from one; memory that cannot be had is ENOMEM whoever noticed it.
Error WithReason(Error e, int osError) {
  if (e.osError == 0) e.osError = osError;
  switch (e.kind) {
    case ErrorKind::kTreeBuild:
    case ErrorKind::kFitMemory:
    case ErrorKind::kEncodeBuffers:
    case ErrorKind::kTableMemory:
    case ErrorKind::kWorkBuffer:
      if (e.osError == 0) e.osError = ENOMEM;
      break;
    case ErrorKind::kSourceChanged:
    case ErrorKind::kChunkTooBig:
    case ErrorKind::kSourceNotRegular:
    case ErrorKind::kSameFile:
    case ErrorKind::kDamaged:
    case ErrorKind::kDecodedTooBig:
    case ErrorKind::kUnknownAction:
    case ErrorKind::kTableFull:
      e.osError = 0; // a fact about the data, not the system
      break;
    default:
      break;
  }
  return e;
}

// Reads the pipe `fd` to its end, adding its counts to `counts`, and writes
// every byte to `spool` as it goes: a pipe gives its bytes once.
Error CountAndCopy(int fd, int spool, FrequencyCounts& counts, const Callbacks& callbacks) {
  constexpr size_t kCopyBytes = size_t{16} * kBlockBytes;
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> block(static_cast<uint8_t*>(Platform_Allocate(kCopyBytes)));
  if (!block) return WithReason({ErrorKind::kEncodeBuffers}, 0);
  uint64_t done = 0, reported = 0;
  for (;;) {
    const long n = Platform_ReadFull(fd, block.get(), kCopyBytes);
    if (n < 0) return {ErrorKind::kSourceRead, 0, errno};
    if (n == 0) break;
    for (long at = 0; at < n; at += kBlockBytes)
      Frequency_CountBlock(block.get() + at, static_cast<uint32_t>(std::min<long>(kBlockBytes, n - at)), counts);
    errno = 0;
    if (Platform_WriteFull(spool, block.get(), static_cast<size_t>(n)) != 1)
      return {ErrorKind::kSpoolWrite, 0, errno ? errno : EIO};
    done += static_cast<uint64_t>(n);
    if (callbacks.progress && done - reported >= (uint64_t{1} << 20)) {
      callbacks.progress(callbacks.user, done, 0); // a pipe's size is not known
      reported = done;
    }
  }
  return {};
}

// An unlinked file in the spool folder: nothing is left of it whatever ends
// the process.
int OpenSpool() {
  const char* folder = SpoolFolder();
  const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = std::string(folder) + "/trelk-spool-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named >= 0) unlink(name.c_str());
  return named;
}

// A squish stream that is not a regular file (a pipe) cannot tell its
// position, and the decode run names a damaged chunk by its offset in the
// file. Read through this cookie, it counts the bytes it gave the stream, so
// ftello works as on a file; any other seek fails as on a pipe.
struct CountingReader {
  int fd;
  off64_t position = 0;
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

FILE* OpenSquish(const char* name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    FILE* file = fdopen(fd, "rb");
    if (!file) close(fd);
    return file;
  }
  Io_EnlargePipe(fd);
  auto* reader = new (std::nothrow) CountingReader{fd};
  FILE* stream = reader ? fopencookie(reader, "rb", {CountingRead, nullptr, CountingSeek, CountingClose}) : nullptr;
  if (!stream) {
    const int saved = reader ? errno : ENOMEM;
    delete reader;
    close(fd);
    errno = saved;
    return nullptr;
  }
  // Pipe-sized reads rather than the default's page at a time.
  setvbuf(stream, nullptr, _IOFBF, size_t{1} << 16);
  return stream;
}

// The encode after the squish file exists; every failure is the caller's to
// clean up. Takes over `squishFd`.
Error WriteSquish(const CodeList& list, int sourceFd, int squishFd, uint64_t expected, EncodeStats& stats,
                  const EncodeOptions& options) {
  OwnedFd squish(squishFd);
  // The header is text written through a stream on a second descriptor of
  // the same open file, so the chunks follow it at the shared offset.
  const int headerFd = fcntl(squishFd, F_DUPFD_CLOEXEC, 0);
  FILE* header = headerFd >= 0 ? fdopen(headerFd, "wb") : nullptr;
  if (!header) {
    const int reason = errno;
    if (headerFd >= 0) close(headerFd);
    return {ErrorKind::kHeaderWrite, 0, reason};
  }
  errno = 0;
  Error e = HuffTree_WriteCodeList(header, list.count, list.entries);
  const int reason = errno;
  if (std::fclose(header) != 0 && !e) return {ErrorKind::kHeaderWrite, 0, errno};
  if (e) return WithReason(e, reason);
  Tell(options.callbacks, Step::kPack);
  errno = 0;
  e = Encode_PackFile(list, sourceFd, squishFd, expected, stats, options.threads, &options.callbacks);
  if (e) return WithReason(e, errno);
  if (close(squish.release()) != 0) return {ErrorKind::kSquishWrite, 0, errno};
  return {};
}

} // namespace

Error EncodeFile(const char* sourceName, const char* squishName, EncodeStats& stats, const EncodeOptions& options) {
  const Callbacks& callbacks = options.callbacks;
  stats = {};
  // Creating the squish file would truncate the source before its second read.
  if (SameFile(sourceName, squishName)) return {ErrorKind::kSameFile};

  Tell(callbacks, Step::kCount);
  OwnedFd source(open(sourceName, O_RDONLY | O_CLOEXEC));
  if (source.get() < 0) return {ErrorKind::kSourceOpen, 0, errno};
  struct stat st;
  if (fstat(source.get(), &st) != 0) return {ErrorKind::kSourceRead, 0, errno};
  // A regular file is read twice. A pipe, FIFO or socket gives its bytes
  // once, so they are kept in the spool and read again from there. A device
  // or a terminal may give other bytes the second time, or never end.
  const bool regular = S_ISREG(st.st_mode);
  if (!regular && !S_ISFIFO(st.st_mode) && !S_ISSOCK(st.st_mode)) return {ErrorKind::kSourceNotRegular};
  Io_EnlargePipe(source.get());
  OwnedFd spool;
  if (!regular) {
    spool = OwnedFd(OpenSpool());
    if (spool.get() < 0) return {ErrorKind::kSpoolWrite, 0, errno};
  }
  FrequencyCounts counts = {};
  if (regular) {
    errno = 0;
    if (Error e = CountByteFrequencies(source.get(), counts, options.threads, &callbacks)) {
      // The count's buffers are the encode's: without memory for them the
      // encode ends as for its other buffers (48), not as a failed read.
      if (e.kind == ErrorKind::kSourceRead && e.osError == ENOMEM) e.kind = ErrorKind::kEncodeBuffers;
      return WithReason(e, errno);
    }
  } else if (Error e = CountAndCopy(source.get(), spool.get(), counts, callbacks)) {
    return e;
  }
  uint64_t sourceBytes = 0;
  for (int b = 0; b < 256; ++b) sourceBytes += counts[b];
  // The encoding pass reads the copy; the pipe is done with.
  if (!regular) source = std::move(spool);

  // Tells kTree and kList as each step begins.
  CodeList list;
  if (Error e = Encoder_FitCode(counts, list, callbacks)) return WithReason(e, 0);

  Tell(callbacks, Step::kSquishCreate);
  const int squish = open(squishName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (squish < 0) return {ErrorKind::kSquishCreate, 0, errno};
  Io_EnlargePipe(squish);
  const Cleanup cleanup = CleanupFor(squishName, squish);
  Tell(callbacks, Step::kSquishCreated, squish);
  if (Error e = WriteSquish(list, source.get(), squish, sourceBytes, stats, options)) {
    Discard(squishName, cleanup);
    return e;
  }
  return {};
}

Error DecodeFile(const char* squishName, const char* destName, uint64_t& total, const DecodeOptions& options) {
  const Callbacks& callbacks = options.callbacks;
  total = 0;
  FILE* squish = OpenSquish(squishName);
  if (!squish) return {ErrorKind::kSquishOpen, 0, errno};
  std::unique_ptr<FILE, Platform_CloseStream> owned(squish);
  // Creating the destination would truncate the squish file under the read.
  if (destName && SameFile(squishName, destName)) return {ErrorKind::kSameFile};

  auto list = std::unique_ptr<CodeList>(new (std::nothrow) CodeList);
  if (!list) return WithReason({ErrorKind::kWorkBuffer}, 0);
  errno = 0;
  if (Error e = HuffTree_ReadCodeList(squish, *list)) {
    // A failed read is the system's; anything else is the file's own.
    if (std::ferror(squish)) e.osError = errno ? errno : EIO;
    return e;
  }
  DecodeTable table;
  if (Error e = CCodec_BuildTable(list->count, kEndSymbol, list->entries, table)) return WithReason(e, 0);
  if (options.decoder == DecoderKind::kFast)
    if (Error e = CCodec_BuildFastTable(table)) return WithReason(e, 0);

  Tell(callbacks, Step::kDecode);
  int dest = -1;
  if (destName) {
    dest = open(destName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (dest < 0) return {ErrorKind::kDestCreate, 0, errno};
    Io_EnlargePipe(dest);
    Tell(callbacks, Step::kDestCreated, dest);
  }
  DecodeRun run;
  // Takes the squish stream and the destination, whatever it returns.
  if (Error e = Unsquish_Open(owned.release(), dest, run)) return WithReason(e, 0);
  Tell(callbacks, Step::kChunks);
  const UnsquishOptions unsquish{.decoder = options.decoder,
                                 .repeats = options.repeats < 1 ? 1 : options.repeats,
                                 .threads = options.decoder == DecoderKind::kFast ? options.threads : 1,
                                 .segmentBytes = 0,
                                 .callbacks = &options.callbacks};
  errno = 0;
  Error e = Unsquish_Chunks(run, table, unsquish);
  total = run.total;
  return WithReason(e, errno);
}

} // namespace trelk
