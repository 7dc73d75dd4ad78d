// SPDX-License-Identifier: MIT
// The file-level calls: what `trelk ok e` and `trelk ok d|D|f` do on disk,
// step by step, with the cleanup after a failure. The shell prints its texts
// from the step callbacks. A source read from a pipe goes through the spool
// (spool.h), a squish file read from one through the counting stream
// (squish_file.h).
//
// What a failure leaves:
//   encode  no squish file. From its creation on, a failure removes it; when
//           the name is a symbolic link the link stays and its target is
//           emptied; a squish that is no regular file (a device, a FIFO) is
//           left alone. A failure before it is created leaves the name as it
//           was.
//   decode  the destination holds the chunks before the failing one; the
//           caller documents that (and removes it after a signal).
#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/program.h"
#include "api/spool.h"
#include "api/squish_file.h"
#include "codec/codec.h"
#include "common/io_sizes.h"
#include "common/platform.h"
#include "common/pool.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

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

// The failure's Error already holds its errno; what the cleanup's calls do
// to errno does not matter.
void Discard(const char* name, Cleanup cleanup) {
  if (cleanup == Cleanup::kRemove) unlink(name);
  if (cleanup == Cleanup::kEmpty) (void)!truncate(name, 0); // follows the link to its target
}

void Tell(const Callbacks& callbacks, Step step, int fd = -1) {
  if (callbacks.step) callbacks.step(callbacks.user, step, fd);
}

// Whether `name` can be opened for writing now, or created: it is a file
// this process may write, or it does not exist and its folder takes new
// names. errno says why not.
bool MayCreate(const char* name) {
  if (faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0) return true;
  if (errno != ENOENT) return false;
  const std::string path(name);
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

// A decode's progress, with the bytes decoded so far told first.
struct DecodeProgress {
  const Callbacks* outer;
  const uint64_t* decoded;
};

void TellDecodeProgress(void* user, uint64_t done, uint64_t total) {
  const auto* p = static_cast<const DecodeProgress*>(user);
  if (p->outer->decoded) p->outer->decoded(p->outer->user, *p->decoded);
  p->outer->progress(p->outer->user, done, total);
}

// The encode after the squish file exists; every failure is the caller's to
// clean up. Takes over `squishFd`. `spool`: the source is the spool.
Error WriteSquish(Workers_Pool& pool, const CodeList& list, int sourceFd, bool spool, int squishFd, uint64_t expected,
                  EncodeStats& stats, const EncodeOptions& options, const Callbacks& callbacks) {
  OwnedFd squish(squishFd);
  // The header is text written through a stream on a second descriptor of
  // the same open file, so the chunks follow it at the shared offset.
  OwnedFd headerFd(fcntl(squishFd, F_DUPFD_CLOEXEC, 0));
  if (headerFd.get() < 0) return {ErrorKind::kHeaderWrite, 0, errno};
  FILE* header = fdopen(headerFd.get(), "wb");
  if (!header) return {ErrorKind::kHeaderWrite, 0, errno};
  headerFd.release(); // the stream's now
  const Error e = HuffTree_WriteCodeList(header, list.count, list.entries);
  if (std::fclose(header) != 0 && !e) return {ErrorKind::kHeaderWrite, 0, errno};
  if (e) return e;
  Tell(callbacks, Step::kPack);
  if (Error packed = Encode_PackFile(pool, list, sourceFd, squishFd, expected, stats, options.threads, &callbacks, spool))
    return packed;
  if (close(squish.release()) != 0) return {ErrorKind::kSquishWrite, 0, errno};
  return {};
}

// The squish file's cleanup, should the encode end without reaching its
// end (a failure, or memory that ran out on the way).
struct SquishCleanup {
  const char* name;
  Cleanup cleanup = Cleanup::kLeave;
  ~SquishCleanup() { Discard(name, cleanup); }
};

Error EncodeSteps(const char* sourceName, const char* squishName, EncodeStats& stats, const EncodeOptions& options,
                  const Callbacks& callbacks) {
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
    // The pipe's bytes are lost once read: a squish file that could not be
    // created anyway ends the run before the first of them.
    if (!MayCreate(squishName)) return {ErrorKind::kSquishCreate, 0, errno};
    if (Error e = Spool_Open(spool)) return e;
  }
  // The count and the encoding pass share the threads.
  Workers_Lease lease;
  FrequencyCounts counts = {};
  if (regular) {
    // A failed read is reported as the read it is, whatever its errno.
    if (Error e = CountByteFrequencies(lease.pool(), source.get(), counts, options.threads, &callbacks)) return e;
  } else if (Error e = Frequency_CountPipe(lease.pool(), source.get(), spool.get(), counts, options.threads,
                                           callbacks)) {
    return e;
  }
  uint64_t sourceBytes = 0;
  for (int b = 0; b < 256; ++b) sourceBytes += counts[b];
  // The encoding pass reads the copy; the pipe is done with.
  if (!regular) source = std::move(spool);

  // Tells kTree and kList as each step begins.
  CodeList list;
  if (Error e = Encoder_FitCode(counts, list, callbacks)) return e;

  Tell(callbacks, Step::kSquishCreate);
  const int squish = open(squishName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (squish < 0) return {ErrorKind::kSquishCreate, 0, errno};
  Io_EnlargePipe(squish);
  SquishCleanup cleanup{squishName, CleanupFor(squishName, squish)};
  Tell(callbacks, Step::kSquishCreated, squish);
  if (Error e = WriteSquish(lease.pool(), list, source.get(), !regular, squish, sourceBytes, stats, options, callbacks))
    return e;
  cleanup.cleanup = Cleanup::kLeave; // whole
  return {};
}

Error DecodeSteps(const char* squishName, const char* destName, uint64_t& total, const DecodeOptions& options,
                  unsigned repeats, const Callbacks& callbacks) {
  std::unique_ptr<FILE, Platform_CloseStream> squish;
  if (Error e = SquishFile_Open(squishName, squish)) return e;
  // Creating the destination would truncate the squish file under the read.
  if (destName && SameFile(squishName, destName)) return {ErrorKind::kSameFile};

  auto list = std::unique_ptr<CodeList>(new (std::nothrow) CodeList);
  if (!list) return Platform_AllocationFailure(ErrorKind::kWorkBuffer);
  uint64_t headerBytes = 0;
  if (Error e = HuffTree_ReadCodeList(squish.get(), *list, &headerBytes)) return e;
  DecodeTable table;
  if (Error e = CCodec_BuildTable(list->count, kEndSymbol, list->entries, table)) return e;
  if (options.decoder == DecoderKind::kFast)
    if (Error e = CCodec_BuildFastTable(table)) return e;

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
  if (Error e = Unsquish_Open(squish.release(), dest, run)) return e;
  run.base = headerBytes;
  Tell(callbacks, Step::kChunks);
  DecodeProgress progress{&callbacks, &run.total};
  const Callbacks relay{&progress, nullptr, callbacks.progress ? TellDecodeProgress : nullptr};
  const UnsquishOptions unsquish{.decoder = options.decoder,
                                 .repeats = repeats < 1 ? 1 : repeats,
                                 .threads = options.decoder == DecoderKind::kFast ? options.threads : 1,
                                 .segmentBytes = 0,
                                 .callbacks = &relay};
  const Error e = Unsquish_Chunks(run, table, unsquish);
  total = run.total;
  return e;
}

} // namespace

// The file-level calls take their memory from calls that give an Error;
// should anything still throw std::bad_alloc, it is caught here, once.
Error Api_EncodeFile(const char* sourceName, const char* squishName, EncodeStats& stats, const EncodeOptions& options,
                     const Callbacks& callbacks) {
  stats = {};
  try {
    return EncodeSteps(sourceName, squishName, stats, options, callbacks);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kEncodeBuffers, 0, ENOMEM};
  }
}

Error Api_DecodeFile(const char* squishName, const char* destName, uint64_t& total, const DecodeOptions& options,
                     unsigned repeats, const Callbacks& callbacks) {
  total = 0;
  try {
    return DecodeSteps(squishName, destName, total, options, repeats, callbacks);
  } catch (const std::bad_alloc&) {
    return {ErrorKind::kWorkBuffer, 0, ENOMEM};
  }
}

// The caller's progress calls, as the run's callbacks (which have steps too).
static Callbacks ProgressCallbacks(const Progress& p) {
  return {.user = p.user, .progress = p.progress, .decoded = p.decoded};
}

Error EncodeFile(const char* sourceName, const char* squishName, EncodeStats& stats, const EncodeOptions& options) {
  return Api_EncodeFile(sourceName, squishName, stats, options, ProgressCallbacks(options.callbacks));
}

Error DecodeFile(const char* squishName, const char* destName, uint64_t& total, const DecodeOptions& options) {
  return Api_DecodeFile(squishName, destName, total, options, 1, ProgressCallbacks(options.callbacks));
}

} // namespace trelk
