// SPDX-License-Identifier: MIT
// The fast decoder's table (codec/fast_table.h): its pages must be the decode
// table CCodec_BuildTable makes for the same list, byte for byte, and each
// fast entry must hold what a second derivation made here straight from the
// list's codes says: the codes that follow one another from the entry's
// first bit, as long as each ends inside the kFastBits bits, stopping at the
// end code, at bits no code starts, or after kFastMaxSymbols codes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoders/decode_harness.h"
#include "support/test_support.h"

namespace {

using namespace trelk_test;

struct Expected {
  unsigned count = 0, bits = 0;
  uint8_t symbols[kFastMaxSymbols] = {};
};

// From the list alone: which code starts `at` bits into the lookup value.
Expected Derive(const std::vector<SymbolCode>& list, uint16_t endSymbol, uint32_t value) {
  Expected x;
  const uint64_t bits = uint64_t{value} << (64 - kFastBits);
  while (x.count < kFastMaxSymbols) {
    const SymbolCode* found = nullptr;
    for (const auto& e : list)
      if (e.length > 0 && e.length <= kFastBits - x.bits &&
          (bits << x.bits) >> (64 - e.length) == SymbolCode_Bits(e) >> (64 - e.length))
        found = &e;
    if (!found || found->symbol == endSymbol) break;
    x.symbols[x.count++] = static_cast<uint8_t>(found->symbol);
    x.bits += found->length;
  }
  return x;
}

void ExpectTableFor(const std::vector<SymbolCode>& list, uint16_t endSymbol = kEndSymbol) {
  auto table = std::make_unique<FastTable>();
  ASSERT_FALSE(FastTable_Build(list.data(), static_cast<uint16_t>(list.size()), endSymbol, *table));
  DecodeTable built;
  ASSERT_FALSE(CCodec_BuildTable(static_cast<uint16_t>(list.size()), endSymbol, list.data(), built));
  ASSERT_FALSE(CCodec_BuildFastTable(built));
  ASSERT_EQ(Bytes(table->pages, table->pages + kCCodecTableBytes), Bytes(built.pages.get(), built.pages.get() + kCCodecTableBytes))
      << "the pages differ from the decode table";
  ASSERT_EQ(std::memcmp(table->fast, built.fast->fast, sizeof table->fast), 0)
      << "the decode table's own fast table differs";
  for (uint32_t value = 0; value < kFastEntries; ++value) {
    const uint64_t e = table->fast[value];
    const Expected x = Derive(list, endSymbol, value);
    SCOPED_TRACE("entry " + std::to_string(value));
    ASSERT_EQ(FastEntry_Count(e), x.count);
    if (x.count == 0) {
      ASSERT_EQ(e, 0u) << "a slow entry is 0, so it uses no bits";
      continue;
    }
    ASSERT_EQ(FastEntry_Bits(e), x.bits);
    for (unsigned i = 0; i < x.count; ++i) ASSERT_EQ(FastEntry_Symbol(e, i), x.symbols[i]);
  }
}

// Some codes taken out: their entries are unfilled.
std::vector<SymbolCode> Dropped(std::vector<SymbolCode> list, size_t every) {
  std::vector<SymbolCode> kept;
  for (size_t i = 0; i < list.size(); ++i)
    if (i % every != 1) kept.push_back(list[i]);
  return kept;
}

TEST(FastTable, MatchesTheDecodeTableAndTheCodes) {
  const Bytes alice = CorpusFile("alice29.txt");
  const std::vector<std::pair<std::string, std::vector<SymbolCode>>> lists = {
      {"empty source", EncoderListFor({})},
      {"alice29.txt", EncoderListFor(alice)},
      {"kppkn.gtb", EncoderListFor(CorpusFile("kppkn.gtb"))},
      {"random up to 9 bits", RandomCompleteList(1, 9, 0.5)},
      {"random up to 13 bits, shuffled", RandomCompleteList(2, 13, 0.3, true)},
      {"random up to 31 bits", RandomCompleteList(6, 31, 0.7)},
      {"random up to 64 bits, shuffled", RandomCompleteList(11, 64, 0.9, true)},
      {"126 pages", ListNeedingPages(126)},
      {"1-bit codes and the end in a chain", ChainList({'a', 'b', 'c', kEndSymbol, 'e', 'f', 'g'})},
      {"every third code dropped", Dropped(RandomCompleteList(3, 16, 0.4), 3)},
      {"no codes", {}},
      {"0-bit end code alone", {Code(kEndSymbol, "")}},
  };
  for (const auto& [name, list] : lists) {
    SCOPED_TRACE(name);
    ExpectTableFor(list);
  }
  SCOPED_TRACE("end symbol 'e': 256 is an ordinary code of byte 0");
  ExpectTableFor(ChainList({'a', kEndSymbol, 'b', 'e', 'c'}), 'e');
}

TEST(FastTable, RefusesAListTheDecodeTableCannotHold) {
  auto table = std::make_unique<FastTable>();
  const std::vector<SymbolCode> fits = ListNeedingPages(126), tooMany = ListNeedingPages(127);
  EXPECT_FALSE(FastTable_Build(fits.data(), static_cast<uint16_t>(fits.size()), kEndSymbol, *table));
  EXPECT_EQ(FastTable_Build(tooMany.data(), static_cast<uint16_t>(tooMany.size()), kEndSymbol, *table).kind,
            ErrorKind::kTableFull);
  EXPECT_THROW(BuiltTable(tooMany), BuildFailed) << "as the decode table's builder refuses it";
}

} // namespace
