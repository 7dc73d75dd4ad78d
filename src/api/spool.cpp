// SPDX-License-Identifier: MIT
#include "api/spool.h"

#include <cstdlib>

namespace trelk {

const char* SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

Error Spool_Open(OwnedFd& spool) { return Platform_OpenUnnamedFile(SpoolFolder(), spool, ErrorKind::kSpoolWrite); }

} // namespace trelk
