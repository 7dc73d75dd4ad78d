#include "codec/ccodec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/exit_status.h"
#include "common/platform.h"

const uint8_t CCodec_BitsToAction[9] = {0xe0, 0x00, 0x1c, 0x38, 0x54, 0x70, 0x8c, 0xa8, 0xc4};

static uint16_t g_pageCounter;
static uint16_t g_endSymbol;
static uint8_t* g_table;

void CCodec_Init() {}

[[noreturn]] static void TableFull() {
  std::printf("CCodec_AddToTable: Sorry, but initial code can't handle >64k tables, sigh.\n");
  Trelk_Exit(kExitTableFull);
}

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

uint16_t CCodec_BuildTable(uint16_t count, uint16_t endSymbol, const SymbolCode* list,
                           uint8_t** table) {
  if (!g_table) {
    g_table = static_cast<uint8_t*>(Platform_Allocate(kCCodecTableBytes));
    if (!g_table) return 0;
  }
  if (CCodec_PagesNeeded(count, list) > kCCodecMaxExtraPages) TableFull();
  std::memset(g_table, 0xe0, kCCodecTableBytes);
  g_pageCounter = 0;
  g_endSymbol = endSymbol;
  for (uint16_t i = 0; i < count; ++i) CCodec_AddToTable(g_table, &list[i]);
  *table = g_table;
  return 1;
}

void CCodec_AddToTable(uint8_t* table, const SymbolCode* entry) {
  uint8_t* page = table;
  int r = entry->length;
  int byte = 0;
  while (r > 8) {
    const uint8_t b = entry->code[byte];
    if (page[b] != kActionDescend) {
      g_pageCounter += 2;
      if (g_pageCounter > kCCodecMaxPage) TableFull();
      page[b] = kActionDescend;
      page[256 + b] = static_cast<uint8_t>(g_pageCounter);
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
  if (entry->symbol == g_endSymbol) {
    action = kActionEnd;
    symbol = static_cast<uint8_t>(r - 1);
  } else {
    action = CCodec_BitsToAction[r];
    symbol = static_cast<uint8_t>(entry->symbol);
  }
  std::memset(page + b, action, span);
  std::memset(page + 256 + b, symbol, span);
}
