// SPDX-License-Identifier: MIT
// The squish stream DecodeFile reads: the file or pipe as a stream. Damaged
// chunks are named by their offset in the file, which a pipe cannot tell:
// the header reader counts the bytes it took (HuffTree_ReadCodeList), and the
// decode run counts from there, so no stream needs to tell its position.
#pragma once

#include <cstdio>
#include <memory>

#include "common/platform.h"
#include "trelk/trelk.h"

namespace trelk {

// Opens `name` for reading into `stream`. Fails with kSquishOpen.
Error SquishFile_Open(const char* name, std::unique_ptr<FILE, Platform_CloseStream>& stream);

} // namespace trelk
