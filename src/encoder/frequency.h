// Byte frequency count: the first step of `ok e`. Reads the source once, in
// raw blocks, and adds each byte value's count to a FrequencyTable. Knows
// nothing of codes or squish files.
#pragma once

#include <cstdint>

#include "common/format.h"

// The type of the shell's FrequencyTable. Counter b (0..255) counts byte
// value b; counter 256 belongs to the end
// symbol and is never changed by the count. 64-bit, so sources of 4 GiB and
// more are counted exactly.
using FrequencyCounts = uint64_t[kSymbolCount];

void Frequency_Init();

// Adds the counts of the file `name` to `table` (never clears it).
// Returns 1 when the whole file was counted; 0 when it cannot be opened or a
// read fails (the table may then hold part of the counts).
uint16_t CountByteFrequencies(const char* name, FrequencyCounts& table);

// The counting loop itself, for callers that hold the bytes in memory.
void Frequency_CountBlock(const uint8_t* bytes, uint32_t n, FrequencyCounts& table);
