// The squish file's text header: the symbol/code list, one line per entry.
//   count line:  "%d\n"                     (the encoder writes 257)
//   entry line:  "%5d (%2d):" symbol, length, then " %02x" for each code
//                byte j with 8*j < length, then "\n"
// The packed chunks follow the last line end directly. See docs/format.md.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/format.h"

// Writes `count` entries of `list` as the header. Returns 1 when the whole
// header reached the file (the stream is flushed), 0 on an output error; what
// was written so far stays.
uint16_t HuffTree_WriteCodeList(FILE* stream, uint16_t count, const SymbolCode* list);

// REQUIRES: `stream` is open for reading at the file's start; `list` has room
// for kSymbolCount entries.
// Reads the header with the usual formatted-input rules (any run of blanks
// and line ends between the fields, numbers limited to the widths above) and
// leaves the stream at the first packed byte. Returns 1 with the list and
// `count` filled in. Returns 0 (list and count unspecified) for a header the
// decoder cannot use: a count of 0 or above kSymbolCount, an entry line that
// does not match, a symbol above kEndSymbol, a length above kMaxCodeBits,
// a missing code byte, bits set after a code's end, codes that are not a
// prefix code, or a last line end other than one "\n".
uint16_t HuffTree_ReadCodeList(FILE* stream, SymbolCode* list, uint16_t& count);

// True when no code of the list is the beginning of another (two equal
// codes included).
bool CodeList_IsPrefixFree(const SymbolCode* list, uint16_t count);
