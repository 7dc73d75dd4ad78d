// SPDX-License-Identifier: MIT
// The spool: a source read from a pipe, FIFO or socket gives its bytes once,
// so EncodeFile counts them and copies them to an unlinked file in
// Api_SpoolFolder() (program.h) as they come (Frequency_CountPipe,
// encoder.h), and the encoding pass reads the copy.
#pragma once

#include "common/platform.h"
#include "encoder/encoder.h"
#include "trelk/trelk.h"

namespace trelk {

// Sets `spool` to a new unlinked file in the spool folder, open for reading
// and writing: nothing is left of it whatever ends the process. Where the
// file system cannot make a file without a name, the file gets one and loses
// it at once. Fails with kSpoolWrite.
Error Spool_Open(OwnedFd& spool);

} // namespace trelk
