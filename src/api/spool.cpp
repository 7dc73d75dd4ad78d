#include "api/spool.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace trelk {

const char* SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

Error Spool_Open(OwnedFd& spool) {
  const char* folder = SpoolFolder();
  const int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return {ErrorKind::kSpoolWrite, 0, errno};
  if (fd >= 0) {
    spool = OwnedFd(fd);
    return {};
  }
  std::string name = std::string(folder) + "/trelk-spool-XXXXXX";
  const int named = mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return {ErrorKind::kSpoolWrite, 0, errno};
  unlink(name.c_str());
  spool = OwnedFd(named);
  return {};
}

Error Spool_CountAndCopy(int fd, int spool, FrequencyCounts& counts, const Callbacks& callbacks) {
  constexpr size_t kCopyBytes = size_t{16} * kBlockBytes;
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> block(static_cast<uint8_t*>(Platform_Allocate(kCopyBytes)));
  if (!block) return {ErrorKind::kEncodeBuffers, 0, ENOMEM};
  uint64_t done = 0, reported = 0;
  for (;;) {
    size_t n = 0;
    if (Error e = Platform_ReadFull(fd, block.get(), kCopyBytes, n, ErrorKind::kSourceRead)) return e;
    if (n == 0) break;
    for (size_t at = 0; at < n; at += kBlockBytes)
      Frequency_CountBlock(block.get() + at, static_cast<uint32_t>(std::min<size_t>(kBlockBytes, n - at)), counts);
    if (Error e = Platform_WriteFull(spool, block.get(), n, ErrorKind::kSpoolWrite)) return e;
    done += n;
    if (callbacks.progress && done - reported >= (uint64_t{1} << 20)) {
      callbacks.progress(callbacks.user, done, 0);
      reported = done;
    }
  }
  return {};
}

} // namespace trelk
