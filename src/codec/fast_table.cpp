// SPDX-License-Identifier: MIT
#include "codec/fast_table.h"

#include <algorithm>
#include <cstring>

#include "ccodec_internal.h"

namespace trelk {

namespace {

// The bits an emit action uses, or 0 for any other action byte.
unsigned EmitBits(uint8_t action) {
  if (action > CCodec_EmitAction(8) || action % kActionStride != 0) return 0;
  return action / kActionStride + 1u;
}

// Walks one code through the pages, starting `at` bits into the kFastBits
// bits of `value`, as a decoder would. Fills `symbol` and returns the bits
// used, or 0 when the walk would need a bit past the known ones or meets
// anything but an emit or a descend. A step whose index runs past the known
// bits is taken only if every index it could be reads the same, which a
// prefix code guarantees and which keeps an odd table from leading the
// fast path astray.
unsigned WalkCode(const uint8_t* pages, uint32_t value, unsigned at, uint8_t& symbol) {
  unsigned pos = at;
  uint32_t page = 0;
  for (;;) {
    if (pos >= kFastBits) return 0;
    const unsigned known = kFastBits - pos < 8 ? kFastBits - pos : 8;
    const unsigned unknown = 8 - known;
    const uint32_t prefix = (value >> (kFastBits - pos - known)) & ((1u << known) - 1);
    const uint32_t first = page * 256 + (prefix << unknown);
    const uint8_t action = pages[first];
    const uint8_t operand = pages[first + 256];
    for (uint32_t i = 1; i < (1u << unknown); ++i)
      if (pages[first + i] != action || pages[first + 256 + i] != operand) return 0;
    if (action == kActionDescend) {
      if (known < 8) return 0;
      page = operand;
      pos += 8;
      continue;
    }
    const unsigned n = EmitBits(action);
    if (n == 0 || n > known) return 0;
    symbol = operand;
    return pos + n - at;
  }
}

} // namespace

void FastTable_FromPages(const uint8_t* pages, FastTable& table) {
  if (pages != table.pages) std::memcpy(table.pages, pages, kCCodecTableBytes);
  uint64_t allBits = 0, allSymbols = 0, narrowBits = 0;
  uint32_t firstLengths[kFastBits + 1] = {};
  for (uint32_t value = 0; value < kFastEntries; ++value) {
    uint64_t symbols = 0;
    unsigned used = 0, n = 0, narrowUsed = 0, narrowN = 0;
    while (n < kFastMaxSymbols) {
      uint8_t symbol;
      const unsigned bits = WalkCode(table.pages, value, used, symbol);
      if (bits == 0) break;
      symbols |= uint64_t{symbol} << (8 * n);
      if (n == 0) ++firstLengths[bits];
      used += bits;
      ++n;
      if (n <= kNarrowMaxSymbols) narrowUsed = used, narrowN = n;
    }
    table.fast[value] = n == 0 ? 0 : FastEntry_Make(used, symbols, n);
    const auto narrowSymbols = static_cast<uint32_t>(symbols & ((uint64_t{1} << (8 * kNarrowMaxSymbols)) - 1));
    table.narrow[value] = narrowN == 0 ? 0 : NarrowEntry_Make(narrowUsed, narrowSymbols, narrowN);
    allBits += used;
    allSymbols += n;
    narrowBits += narrowUsed;
  }
  table.narrowShare = allBits == 0 ? 0 : static_cast<uint32_t>(narrowBits * kFastShareOne / allBits);
  table.lengthShare = *std::max_element(firstLengths, firstLengths + kFastBits + 1) * kFastShareOne / kFastEntries;
  // Packed bits look random, so the entries' bits per code over all lookup
  // values are what a chunk spends on a code: half a block's worth of them
  // is where the second half of a full chunk starts.
  table.splitBit = allSymbols == 0 ? 0 : static_cast<uint32_t>(allBits * (kBlockBytes / 2) / allSymbols) & ~7u;
}

Error FastTable_Build(const SymbolCode* list, uint16_t count, uint16_t endSymbol, FastTable& table) {
  if (CCodec_PagesNeeded(count, list) > kCCodecMaxExtraPages) return {ErrorKind::kTableFull};
  std::memset(table.pages, kActionEnd, kCCodecTableBytes);
  CCodec_Builder builder{table.pages, 0, endSymbol};
  for (uint16_t i = 0; i < count; ++i)
    if (Error e = CCodec_AddToTable(builder, &list[i])) return e;
  FastTable_FromPages(table.pages, table);
  return {};
}

} // namespace trelk
