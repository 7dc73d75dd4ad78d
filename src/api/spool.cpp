// SPDX-License-Identifier: MIT
#include "api/spool.h"

#include <cstdlib>

namespace trelk {

// Spool files go in the folder TMPDIR names; when it is unset or empty, in /tmp.
const char* Api_SpoolFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder && *folder ? folder : "/tmp";
}

Error Spool_Open(OwnedFd& spool) { return Platform_OpenUnnamedFile(Api_SpoolFolder(), spool, ErrorKind::kSpoolWrite); }

} // namespace trelk
