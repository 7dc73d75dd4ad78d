// SPDX-License-Identifier: MIT
// The fast decoder's table (FastTable): one lookup of the next kFastBits
// input bits gives every code that ends inside them, up to
// kFastMaxSymbols at once, so a run of short codes costs one table read
// instead of one per code. Codes that do not end inside those bits, the end
// code and entries no code fills go the slow way, through a private copy of
// the 127-page decode table (codec.h) walked exactly as the threaded
// decoder walks it. Built once per list; the caller owns it; a build keeps
// no state outside the object, so threads with their own tables may build
// and decode at the same time.
//
// Fast entry (one uint64_t, little-endian bytes):
//
//   bytes 0-5  the byte values of the codes, first code in byte 0
//   byte 6     bits used by the entry's codes, 0..kFastBits (0: slow entry)
//   byte 7     how many codes, 0..kFastMaxSymbols (0: slow entry)
//
// The symbols come first so that a decoder writes the entry as it is, in
// one 8-byte store, and moves on by the count; the two bytes after the
// symbols land in its scratch bytes.
//
// A slow entry is 0 as a whole: it uses no bits and emits nothing, so a
// decoder may run into one and go on without harm until it looks. An entry
// stops before the first code that is not an emit ending inside the
// kFastBits bits, so it never holds the end code.
//
// splitBit: the bit where the second half of a full chunk most likely
// starts, from the entries' average bits per code (packed bits look random,
// so each lookup value is as likely as any other). The decoder places its
// lanes from it on a chunk with no previous one.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "trelk/trelk.h"
#include "common/format.h"

namespace trelk {

inline constexpr unsigned kFastBits = 12;
inline constexpr unsigned kFastEntries = 1u << kFastBits;
inline constexpr unsigned kFastMaxSymbols = 6;

using FastEntry = uint64_t;
constexpr unsigned FastEntry_Bits(FastEntry e) { return static_cast<unsigned>(e >> 48) & 0xff; }
constexpr unsigned FastEntry_Count(FastEntry e) { return static_cast<unsigned>(e >> 56); }
constexpr FastEntry FastEntry_Make(unsigned bits, uint64_t symbols, unsigned n) {
  return symbols | uint64_t{bits} << 48 | uint64_t{n} << 56;
}
constexpr uint8_t FastEntry_Symbol(FastEntry e, unsigned i) { return static_cast<uint8_t>(e >> (8 * i)); }
static_assert(kFastMaxSymbols <= 6 && kFastBits < 64, "the symbols fit bytes 0-5, the bits byte 6");

// Narrow entry (one uint32_t), for the vector decoder, whose gathers of 32
// bits take half the time of those of 64: the first kNarrowMaxSymbols codes
// of the fast entry, the same lookup value.
//
//   bits 0-23   the byte values of the codes, first code in bits 0-7
//   bits 24-29  bits used by those codes (0: slow entry)
//   bits 30-31  how many codes, 0..kNarrowMaxSymbols
//
// A slow entry is 0 here too.
inline constexpr unsigned kNarrowMaxSymbols = 3;
using NarrowEntry = uint32_t;
constexpr unsigned NarrowEntry_Bits(NarrowEntry e) { return (e >> 24) & 63; }
constexpr unsigned NarrowEntry_Count(NarrowEntry e) { return e >> 30; }
constexpr NarrowEntry NarrowEntry_Make(unsigned bits, uint32_t symbols, unsigned n) {
  return symbols | uint32_t{bits} << 24 | uint32_t{n} << 30;
}
static_assert(kFastBits < 64 && kNarrowMaxSymbols < 4, "the bits fit 6 bits, the count 2");

// How well the narrow entries serve, in 1/kFastShareOne (over all lookup
// values, which packed bits make equally likely):
//   narrowShare  the bits a narrow entry takes, to those of the fast entry;
//   lengthShare  the lookups whose first code has the most common length of
//                all: near kFastShareOne, a decode started at a guessed bit
//                seldom falls into step with the codes.
inline constexpr uint32_t kFastShareOne = 1024;

struct FastTable {
  FastEntry fast[kFastEntries];     // indexed by the next kFastBits bits, first bit highest
  NarrowEntry narrow[kFastEntries]; // the same, narrow
  uint32_t narrowShare, lengthShare;
  uint32_t splitBit;                // half a full chunk's bits, a multiple of 8; 0: none
  uint8_t pages[kCCodecTableBytes]; // the decode table, as CCodec_BuildTable fills it
};

// REQUIRES: as for CCodec_BuildTable (a prefix code, lengths of at most
// kMaxCodeBits, zero bits after every code).
// Fills `table` from the list: the pages exactly as CCodec_BuildTable would
// fill its table for the same list and end symbol, the fast entries from the
// pages. Fails with kTableFull, `table` then undefined, when the list needs
// more pages than the decode table has (as CCodec_BuildTable does).
Error FastTable_Build(const SymbolCode* list, uint16_t count, uint16_t endSymbol, FastTable& table);

// REQUIRES: `pages` is a decode table of kCCodecTableBytes whose descend
// entries name pages up to kCCodecMaxPage (every built table; its other
// action bytes may be anything).
// Fills `table` from the decode table as it stands: a copy of it as the
// pages, the fast entries from it. The fast decoder then agrees with the
// threaded decoder run on `pages` itself.
void FastTable_FromPages(const uint8_t* pages, FastTable& table);

} // namespace trelk
