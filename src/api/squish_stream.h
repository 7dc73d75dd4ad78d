// The squish stream DecodeFile reads: a regular file as a stream of its own;
// anything else (a pipe) through a stream that counts the bytes it gave.
// A pipe cannot tell its position, and the decode run names a damaged chunk
// by its offset in the file; the counting stream's ftello tells it as a
// file's would, and any other seek fails as on a pipe.
#pragma once

#include <cstdio>
#include <memory>

#include "common/platform.h"
#include "trelk/trelk.h"

namespace trelk {

// Opens `name` for reading into `stream`. Fails with kSquishOpen.
Error SquishStream_Open(const char* name, std::unique_ptr<FILE, Platform_CloseStream>& stream);

} // namespace trelk
