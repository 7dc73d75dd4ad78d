// SPDX-License-Identifier: MIT
// Inside the fit: the same search with its 128-bit sums in two 64-bit halves
// (wide_internal.h), the form a compiler without unsigned __int128 builds.
// The tests check that both forms find the same code.
#pragma once

#include "encoder/encoder.h"

namespace trelk {

// As FitCode_Lengths, always with Wide128.
Error FitCode_LengthsPortable(const FrequencyCounts& counts, uint32_t headerBitsPerCodeByte, uint8_t* lengths,
                              uint32_t& pages);

} // namespace trelk
