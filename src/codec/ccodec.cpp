// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>

#include "ccodec_internal.h"
#include "codec/fast_table.h"
#include "common/platform.h"

namespace trelk {


uint32_t CCodec_PagesNeeded(uint16_t count, const SymbolCode* list) {
  // One key per (prefix length, prefix) that a longer code passes through;
  // a code of L bits passes through (L - 1) / 8 of them.
  struct Prefix {
    uint8_t bytes;
    uint64_t bits;
    bool operator<(const Prefix& o) const { return bytes != o.bytes ? bytes < o.bytes : bits < o.bits; }
    bool operator==(const Prefix& o) const { return bytes == o.bytes && bits == o.bits; }
  };
  Prefix prefixes[kSymbolCount * 7];
  uint32_t n = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint64_t bits = SymbolCode_Bits(list[i]);
    const int length = list[i].length;
    for (int bytes = 1; 8 * bytes < length; ++bytes)
      prefixes[n++] = {static_cast<uint8_t>(bytes), bits >> (64 - 8 * bytes)};
  }
  std::sort(prefixes, prefixes + n);
  return static_cast<uint32_t>(std::unique(prefixes, prefixes + n) - prefixes);
}

Error CCodec_BuildTable(uint16_t count, uint16_t endSymbol, const SymbolCode* list, DecodeTable& table) {
  if (!table.pages) {
    table.pages.reset(static_cast<uint8_t*>(Platform_Allocate(kCCodecTableBytes)));
    if (!table.pages) return Platform_AllocationFailure(ErrorKind::kTableMemory);
  }
  table.fastReady = false;
  if (CCodec_PagesNeeded(count, list) > kCCodecMaxExtraPages) return {ErrorKind::kTableFull};
  std::memset(table.pages.get(), kActionEnd, kCCodecTableBytes);
  CCodec_Builder builder{table.pages.get(), 0, endSymbol};
  for (uint16_t i = 0; i < count; ++i)
    if (Error e = CCodec_AddToTable(builder, &list[i])) return e;
  return {};
}

Error CCodec_BuildFastTable(DecodeTable& table) {
  if (!table.fast) {
    table.fast.reset(static_cast<FastTable*>(Platform_Allocate(sizeof(FastTable))));
    if (!table.fast) return Platform_AllocationFailure(ErrorKind::kTableMemory);
  }
  FastTable_FromPages(table.pages.get(), *table.fast);
  table.fastReady = true;
  return {};
}

Error CCodec_AddToTable(CCodec_Builder& builder, const SymbolCode* entry) {
  uint8_t* const table = builder.table;
  uint8_t* page = table;
  int r = entry->length;
  int byte = 0;
  while (r > 8) {
    const uint8_t b = entry->code[byte];
    if (page[b] != kActionDescend) {
      if (builder.pageCounter + 2 > kCCodecMaxPage) return {ErrorKind::kTableFull};
      builder.pageCounter = static_cast<uint16_t>(builder.pageCounter + 2);
      page[b] = kActionDescend;
      page[256 + b] = static_cast<uint8_t>(builder.pageCounter);
    }
    page = table + page[256 + b] * 256u;
    r -= 8;
    ++byte;
  }
  // A 0-bit code (a list of the end symbol alone) has no code byte to read.
  // The mask keeps the fill inside the page even for a code byte with bits
  // set after the code's end, which the header reader already refuses.
  const uint32_t span = 1u << (8 - r);
  const uint8_t b = r > 0 ? static_cast<uint8_t>(entry->code[byte] & ~(span - 1)) : 0;
  uint8_t action, symbol;
  if (entry->symbol == builder.endSymbol) {
    action = kActionEnd;
    symbol = static_cast<uint8_t>(r - 1);
  } else {
    action = CCodec_BitsToAction(static_cast<unsigned>(r));
    symbol = static_cast<uint8_t>(entry->symbol);
  }
  std::memset(page + b, action, span);
  std::memset(page + 256 + b, symbol, span);
  return {};
}

} // namespace trelk
