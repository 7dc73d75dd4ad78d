// SPDX-License-Identifier: MIT
// The decode table (CCodec): one lookup per code of up to 8 bits, one more for
// every further 8 bits of a longer code. Built once per decode from the list
// read from the squish file, then only read, by the portable and the threaded
// decoder.
//
// Layout: one block of kCCodecTableBytes, 127 pages of 512 bytes. An entry is
// addressed by one 16-bit value, page number above, index below:
//
//   offset  page*256 + index        action byte  (what to do)
//   offset  page*256 + 256 + index  symbol byte  (what the action needs)
//
// Page numbers are even, 0 (the root page, where every code starts) to 252;
// the symbol half of page n is where page n + 1 would begin. A page stands for
// one prefix of 8, 16, 24, ... bits that a longer code extends; its index is
// the next 8 input bits, most significant first. A code that ends r bits
// (1..8) into a page fills the 2^(8-r) indices that start with those r bits.
//
//   action byte         meaning                      symbol byte
//   0x00 + (n-1)*0x1c   emit, n = 1..8 bits used     the byte value
//   0xe4                descend: 8 bits used         the next page number
//   0xe0                end of chunk: stop           r-1 (0..7) where the end code
//                                                    ends r bits in; 0xff for a
//                                                    0-bit end code; 0xe0 unfilled
//
// Every byte starts as 0xe0, so an entry no code fills reads as an end action.
// An action byte is also the offset of its handler in the threaded decoder's
// group of handlers, hence the 0x1c stride.
#pragma once

#include <cstdint>
#include <memory>

#include "trelk/trelk.h"
#include "common/format.h"
#include "common/platform.h"

namespace trelk {

inline constexpr uint32_t kCCodecPageBytes = 512;
inline constexpr uint32_t kCCodecPages = 127;
inline constexpr uint32_t kCCodecTableBytes = kCCodecPages * kCCodecPageBytes; // 65,024
inline constexpr uint32_t kCCodecMaxExtraPages = kCCodecPages - 1;            // beyond the root
inline constexpr uint16_t kCCodecMaxPage = 252;

inline constexpr uint8_t kActionStride = 0x1c;
inline constexpr uint8_t kActionEnd = 0xe0;
inline constexpr uint8_t kActionDescend = 0xe4;

// The action byte of the emit action for n = 1..8 bits.
constexpr uint8_t CCodec_EmitAction(unsigned n) { return static_cast<uint8_t>((n - 1) * kActionStride); }

// The action of a last step of r bits, r = 0..8: the end action for 0 bits
// (a 0-bit code), else the emit action.
constexpr uint8_t CCodec_BitsToAction(unsigned r) { return r == 0 ? kActionEnd : CCodec_EmitAction(r); }

static_assert(CCodec_EmitAction(8) < kActionEnd, "emit actions lie below the end action");

struct FastTable; // fast_table.h

// The tables a decode needs, for every decoder, owned by the caller and
// released with it.
struct DecodeTable {
  // kCCodecTableBytes: the 127-page table (portable, threaded decoder)
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> pages;
  // The fast decoder's table, made from the pages by CCodec_BuildFastTable.
  std::unique_ptr<FastTable, Platform_ReleaseBlock> fast;
  bool fastReady = false; // `fast` holds the current pages' table
};

// REQUIRES: the list is a prefix code with lengths of at most kMaxCodeBits and
// zero bits after every code (the header reader refuses anything else).
// The number of pages beyond the root that the table needs for the list: the
// distinct prefixes of 8, 16, 24, ... bits that some longer code extends. The
// builder refuses more than kCCodecMaxExtraPages; the encoder checks the same
// number before it writes a list.
uint32_t CCodec_PagesNeeded(uint16_t count, const SymbolCode* list);

// REQUIRES: as for CCodec_PagesNeeded.
// Fills the pages of `table` from the list, taking their storage on the
// first build (a later build reuses it). Fails with kTableMemory when the
// storage cannot be had, or kTableFull, before filling anything, when the
// list needs more pages than the table has.
Error CCodec_BuildTable(uint16_t count, uint16_t endSymbol, const SymbolCode* list, DecodeTable& table);

// REQUIRES: CCodec_BuildTable filled `table.pages`, or a test made them by
// hand, with descend entries naming pages up to kCCodecMaxPage.
// Makes the fast decoder's table from the pages as they stand (a decode that
// uses only the other decoders need not pay for it), taking its storage on
// the first call when `table.fast` is null, and sets fastReady. A change of
// the pages afterwards needs another call. Fails with kTableMemory.
Error CCodec_BuildFastTable(DecodeTable& table);

} // namespace trelk
