// SPDX-License-Identifier: MIT
// What the trelk program needs of the library beyond its stable header: the
// file calls with the steps it prints between (and the descriptors its guard
// removes after a signal), the timing repeats, and the folder a pipe's
// source is spooled to, which its texts name. Seen by the shell and by
// src/api alone.
#pragma once

#include <cstdint>

#include "common/callbacks.h"
#include "trelk/trelk.h"

namespace trelk {

// EncodeFile, telling `callbacks` each step and the progress.
Error Api_EncodeFile(const char* sourceName, const char* squishName, EncodeStats& stats, const EncodeOptions& options,
                     const Callbacks& callbacks);

// DecodeFile, telling `callbacks` each step, the progress and the bytes
// decoded; every chunk is decoded `repeats` times (timing; at least once)
// and written once, on one thread when more than once.
Error Api_DecodeFile(const char* squishName, const char* destName, uint64_t& total, const DecodeOptions& options,
                     unsigned repeats, const Callbacks& callbacks);

// The folder EncodeFile copies a source read from a pipe to: TMPDIR when it
// is set and not empty, else /tmp.
const char* Api_SpoolFolder();

} // namespace trelk
