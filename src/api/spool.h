// SPDX-License-Identifier: MIT
// The spool: a source read from a pipe, FIFO or socket gives its bytes once,
// so EncodeFile counts them and copies them to an unlinked file in
// Api_SpoolFolder() (program.h) as they come, and the encoding pass reads the copy.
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

// Reads the pipe `fd` to its end, adding its counts to `counts`, and writes
// every byte to `spool` at its place. The calling thread only reads the
// pipe, a part after the other; `threads` workers (0: every processor) count
// the parts that have come and write them with positioned writes, so the
// copy and the count keep up with the pipe; the counts and the spool are the
// one thread's. Reports progress (total 0: a pipe's size is not known).
// Fails with kEncodeBuffers, kSourceRead or kSpoolWrite, the first in the
// pipe's order.
Error Spool_CountAndCopy(int fd, int spool, FrequencyCounts& counts, unsigned threads, const Callbacks& callbacks);

} // namespace trelk
