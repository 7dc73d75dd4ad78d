// Makes sure every list the encoder writes can be decoded. The decode table
// has room for kCCodecMaxExtraPages pages beyond the root (codec/ccodec.h) and
// the packer writes codes of at most kPackerMaxCodeBits bits. A Huffman tree
// over few distinct byte values can need more (one byte value alone gives 128
// pages); such a list is replaced by another complete prefix code that fits.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "encoder/frequency.h"

// True when `list` fits the decode table and the packer.
bool HuffTree_CodeListFits(const SymbolCode* list, uint16_t count);

// REQUIRES: list holds one entry for each of the kSymbolCount symbols, made
// from `counts` (code index included).
// Leaves a list that fits untouched. Otherwise rewrites it, in ascending code
// order, as a complete prefix code over all symbols that fits, as cheap for
// these counts as it can, and rebuilds the code index. Ends the process (47)
// when the memory for that search cannot be had.
void HuffTree_FitCodeList(const FrequencyCounts& counts, SymbolCode* list, uint16_t count);

// What one code byte of the header (" %02x") costs in the squish file; the
// fitted code counts it, so symbols that never occur get short codes.
inline constexpr uint32_t kFitHeaderBitsPerCodeByte = 3 * 8;

// The code lengths (by symbol, kSymbolCount of them) that HuffTree_FitCodeList
// gives a list that does not fit, counting headerBitsPerCodeByte for each code
// byte of the header; returns the pages beyond the root they need. For
// measuring the fit (tools/fit_report.cpp).
uint32_t HuffTree_FitLengths(const FrequencyCounts& counts, uint32_t headerBitsPerCodeByte,
                             uint8_t* lengths);
