// SPDX-License-Identifier: MIT
// The platform layer's calls that differ between systems, each with the
// system's own call where CMake found it (TRELK_HAVE_*) and a portable
// fallback elsewhere.
#include "common/platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#include "common/platform_testing.h"

namespace trelk {

static std::atomic<bool> g_refuseUnnamed{false};

void Platform_RefuseUnnamedFiles(bool refuse) { g_refuseUnnamed.store(refuse, std::memory_order_relaxed); }

Error Platform_OpenUnnamedFile(const char* folder, OwnedFd& fd, ErrorKind failure) {
#if TRELK_HAVE_O_TMPFILE
  if (!g_refuseUnnamed.load(std::memory_order_relaxed)) {
    const int unnamed = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (unnamed >= 0) {
      fd = OwnedFd(unnamed);
      return {};
    }
    // Only a file system without unnamed files goes on to the named one.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return {failure, 0, errno};
  }
#endif
  std::string name = std::string(folder) + "/trelk-spool-XXXXXX";
  OwnedFd named(mkstemp(name.data()));
  if (named.get() < 0) return {failure, 0, errno};
  // The name goes before a byte is written, so no copy of the data ever has one.
  if (unlink(name.c_str()) != 0) {
    const int reason = errno;
    return {failure, 0, reason};
  }
  if (fcntl(named.get(), F_SETFD, FD_CLOEXEC) != 0) return {failure, 0, errno};
  fd = std::move(named);
  return {};
}

#if TRELK_HAVE_FOPENCOOKIE

struct Platform_MemoryStream::Calls {
  static ssize_t Read(void* cookie, char* to, size_t max) {
    auto& s = *static_cast<Platform_MemoryStream*>(cookie);
    const size_t n = std::min(max, s.bytes_.size() - s.at_);
    std::copy_n(s.bytes_.data() + s.at_, n, to);
    s.at_ += n;
    return static_cast<ssize_t>(n);
  }
  static int Seek(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<Platform_MemoryStream*>(cookie);
    const off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<off64_t>(s.at_)
                                                                     : static_cast<off64_t>(s.bytes_.size());
    const off64_t to = base + *offset;
    if (to < 0 || to > static_cast<off64_t>(s.bytes_.size())) return -1;
    s.at_ = static_cast<size_t>(to);
    *offset = to;
    return 0;
  }
};

Error Platform_MemoryStream::Open(std::span<const uint8_t> bytes, ErrorKind failure) {
  if (!stream_) {
    stream_ = fopencookie(this, "r", cookie_io_functions_t{Calls::Read, nullptr, Calls::Seek, nullptr});
    if (!stream_) return {failure, 0, errno};
    if (std::setvbuf(stream_, buffer_, _IOFBF, BUFSIZ) != 0) {
      std::fclose(stream_);
      stream_ = nullptr;
      return {failure};
    }
  }
  // Drops what the stream still holds of the last bytes, so the seek below
  // cannot land inside it.
  std::fflush(stream_);
  bytes_ = bytes;
  at_ = 0;
  std::rewind(stream_);
  return {};
}

#else

// fmemopen (POSIX) reads a buffer fixed when it is made, so the stream reads
// a copy in buffer_; the bytes past the copy read as zeros, which the header
// reader refuses just as it refuses the end of the stream.
struct Platform_MemoryStream::Calls {};

Error Platform_MemoryStream::Open(std::span<const uint8_t> bytes, ErrorKind failure) {
  if (!stream_) {
    std::memset(buffer_, 0, sizeof buffer_);
    stream_ = fmemopen(buffer_, sizeof buffer_, "r");
    if (!stream_) return {failure, 0, errno};
  }
  const size_t n = std::min(bytes.size(), sizeof buffer_);
  if (n > 0) std::memcpy(buffer_, bytes.data(), n);
  if (copied_ > n) std::memset(buffer_ + n, 0, copied_ - n);
  copied_ = n;
  bytes_ = bytes;
  at_ = 0;
  // Drops what the stream read ahead from the last copy.
  std::fflush(stream_);
  std::rewind(stream_);
  return {};
}

#endif

Platform_MemoryStream::~Platform_MemoryStream() {
  if (stream_) std::fclose(stream_);
}

} // namespace trelk
