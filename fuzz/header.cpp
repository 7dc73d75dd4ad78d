// SPDX-License-Identifier: MIT
// Arbitrary bytes as the start of a squish file: the header reader must
// refuse them or hand back a list the table builder can take as it is. For a
// list it accepts:
//   - the stream stands right after the header's last "\n";
//   - the writer's text of the list reads back as the same list;
//   - the builder fails with kTableFull exactly when the list needs more pages than
//     the table has; otherwise every code, looked up in the table as the
//     decoders do, leads to its own symbol with its own bit count.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"

using namespace trelk;
using namespace trelk_fuzz;

static void CheckLookups(const uint8_t* table, uint16_t count, const SymbolCode* list) {
  for (uint16_t i = 0; i < count; ++i) {
    const SymbolCode& e = list[i];
    uint32_t page = 0;
    int r = e.length;
    int byte = 0;
    for (; r > 8; r -= 8, ++byte) {
      FUZZ_CHECK(table[page * 256 + e.code[byte]] == kActionDescend);
      page = table[page * 256 + 256 + e.code[byte]];
      FUZZ_CHECK(page % 2 == 0 && page >= 2 && page <= kCCodecMaxPage);
    }
    // All 2^(8-r) indices that begin with the code's last r bits.
    const uint32_t first = r > 0 ? e.code[byte] : 0;
    for (uint32_t index = first; index < first + (1u << (8 - r)); ++index) {
      const uint8_t action = table[page * 256 + index];
      const uint8_t symbol = table[page * 256 + 256 + index];
      if (e.symbol == kEndSymbol) {
        FUZZ_CHECK(action == kActionEnd);
        FUZZ_CHECK(symbol == static_cast<uint8_t>(r - 1));
      } else {
        FUZZ_CHECK(action == CCodec_BitsToAction(static_cast<unsigned>(r)));
        FUZZ_CHECK(symbol == e.symbol);
      }
    }
  }
}

static bool SameList(const SymbolCode* a, const SymbolCode* b, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (a[i].symbol != b[i].symbol || a[i].length != b[i].length ||
        std::memcmp(a[i].code, b[i].code, sizeof a[i].code) != 0)
      return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0; // fmemopen refuses an empty buffer
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  FUZZ_CHECK(stream != nullptr);
  CodeList read;
  const bool accepted = !HuffTree_ReadCodeList(stream, read);
  const long end = std::ftell(stream);
  std::fclose(stream);
  if (!accepted) return 0;
  const SymbolCode* const list = read.entries;
  const uint16_t count = read.count;

  FUZZ_CHECK(count >= 1 && count <= kSymbolCount);
  FUZZ_CHECK(end > 0 && static_cast<size_t>(end) <= size && data[end - 1] == '\n');
  for (uint16_t i = 0; i < count; ++i) {
    FUZZ_CHECK(list[i].symbol <= kEndSymbol && list[i].length <= kMaxCodeBits);
    const int tail = list[i].length % 8;
    if (tail != 0) FUZZ_CHECK((list[i].code[list[i].length / 8] & (0xff >> tail)) == 0);
    for (int j = (list[i].length + 7) / 8; j < 8; ++j) FUZZ_CHECK(list[i].code[j] == 0);
  }

  std::string text = CodeListIO_Format(count, list);
  FILE* again = fmemopen(text.data(), text.size(), "rb");
  CodeList reread;
  CheckOk(HuffTree_ReadCodeList(again, reread), "reading the written header");
  std::fclose(again);
  FUZZ_CHECK(reread.count == count && SameList(list, reread.entries, count));

  const bool fits = CCodec_PagesNeeded(count, list) <= kCCodecMaxExtraPages;
  DecodeTable table;
  const Error built = CCodec_BuildTable(count, kEndSymbol, list, table);
  if (built) {
    FUZZ_CHECK(built.kind == ErrorKind::kTableFull && !fits);
    return 0;
  }
  FUZZ_CHECK(fits);
  CheckLookups(table.pages.get(), count, list);
  return 0;
}
