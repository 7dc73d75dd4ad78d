// The decode run: the second half of every decode command. Feeds the packed
// data after the header to the chosen decoder one chunk at a time and writes
// what it decodes, or in timing mode decodes every chunk RepeatCount times in
// memory and writes nothing.
#pragma once

#include <cstdint>
#include <cstdio>

// REQUIRES: `squish` is open for reading, positioned at the first packed byte
// (the header reader leaves it there); `table` is a built decode table;
// `destName` names the destination, or is null in timing mode.
// Takes over `squish` and closes it. Returns 1 after a complete decode and
// "Total unsquished: %lu\n". Every failure ends the process: destination not
// created (6), no work buffer (49), a chunk that runs past the file's bytes
// (89, not written), a chunk that decodes to more than a block (88, written
// first), a failed read (29) or write (7).
uint16_t UnsquishFile(FILE* squish, const uint8_t* table, const char* destName);
