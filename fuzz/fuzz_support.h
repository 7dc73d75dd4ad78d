// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that reports and aborts, and small
// helpers for the library's errors and for files. Each target
// (fuzz/<name>.cpp) defines LLVMFuzzerTestOneInput and calls the library
// directly; it is linked either with libFuzzer or with replay_main.cpp,
// which feeds it the files named on its command line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk_fuzz {

using Bytes = std::vector<uint8_t>;

// A broken promise of the library: print what and where, then abort, which
// libFuzzer reports as a crash with the input that caused it.
[[noreturn]] void Fail(const char* what, const char* file, int line);
#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) ::trelk_fuzz::Fail(#cond, __FILE__, __LINE__); \
  } while (0)

// Aborts, naming the step and the error, unless `error` is no failure.
void CheckOk(const trelk::Error& error, const char* step);

void WriteBytes(const std::string& path, const uint8_t* data, size_t size);
Bytes ReadBytes(const std::string& path);

} // namespace trelk_fuzz
