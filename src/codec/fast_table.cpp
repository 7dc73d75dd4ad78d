#include "codec/fast_table.h"

#include <cstring>

namespace {

// CCodec_AddToTable with its page counter passed in rather than kept in the
// module, so that builds of separate tables do not share it. False when a
// page beyond kCCodecMaxPage would be needed.
bool AddCode(uint8_t* table, uint16_t& pageCounter, uint16_t endSymbol, const SymbolCode& entry) {
  uint8_t* page = table;
  int r = entry.length;
  int byte = 0;
  while (r > 8) {
    const uint8_t b = entry.code[byte];
    if (page[b] != kActionDescend) {
      pageCounter += 2;
      if (pageCounter > kCCodecMaxPage) return false;
      page[b] = kActionDescend;
      page[256 + b] = static_cast<uint8_t>(pageCounter);
    }
    page = table + page[256 + b] * 256u;
    r -= 8;
    ++byte;
  }
  const uint32_t span = 1u << (8 - r);
  const uint8_t b = r > 0 ? static_cast<uint8_t>(entry.code[byte] & ~(span - 1)) : 0;
  uint8_t action, symbol;
  if (entry.symbol == endSymbol) {
    action = kActionEnd;
    symbol = static_cast<uint8_t>(r - 1);
  } else {
    action = CCodec_BitsToAction[r];
    symbol = static_cast<uint8_t>(entry.symbol);
  }
  std::memset(page + b, action, span);
  std::memset(page + 256 + b, symbol, span);
  return true;
}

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
  uint64_t allBits = 0, allSymbols = 0;
  for (uint32_t value = 0; value < kFastEntries; ++value) {
    uint64_t symbols = 0;
    unsigned used = 0, n = 0;
    while (n < kFastMaxSymbols) {
      uint8_t symbol;
      const unsigned bits = WalkCode(table.pages, value, used, symbol);
      if (bits == 0) break;
      symbols |= uint64_t{symbol} << (8 * n);
      used += bits;
      ++n;
    }
    table.fast[value] = n == 0 ? 0 : FastEntry_Make(used, symbols, n);
    allBits += used;
    allSymbols += n;
  }
  // Packed bits look random, so the entries' bits per code over all lookup
  // values are what a chunk spends on a code: half a block's worth of them
  // is where the second half of a full chunk starts.
  table.splitBit = allSymbols == 0 ? 0 : static_cast<uint32_t>(allBits * (kBlockBytes / 2) / allSymbols) & ~7u;
}

bool FastTable_Build(const SymbolCode* list, uint16_t count, uint16_t endSymbol, FastTable& table) {
  if (CCodec_PagesNeeded(count, list) > kCCodecMaxExtraPages) return false;
  std::memset(table.pages, 0xe0, kCCodecTableBytes);
  uint16_t pageCounter = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (!AddCode(table.pages, pageCounter, endSymbol, list[i])) return false;
  FastTable_FromPages(table.pages, table);
  return true;
}
