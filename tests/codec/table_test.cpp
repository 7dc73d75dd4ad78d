// SPDX-License-Identifier: MIT
// The decode table builder (codec/codec.h), checked against a second build
// made here on its own: the reference follows every code bit by bit, takes a
// page the first time a code runs past 8, 16, 24, ... bits of a prefix, and
// counts how often each entry is set. For a complete code every entry of
// every page in use must be set exactly once; the built table must then equal
// the reference byte for byte (entries nobody sets reading 0xe0 0xe0).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "decoders/decode_harness.h"
#include "support/test_support.h"

namespace {

using namespace trelk_test;

constexpr uint8_t kPoison = 0x5a;

struct ReferenceTable {
  Bytes bytes = Bytes(kCCodecTableBytes, kPoison);
  std::vector<int> writes = std::vector<int>(kCCodecTableBytes, 0); // by action offset
  uint32_t pages = 0;                                                // beyond the root
};

ReferenceTable BuildReference(const std::vector<SymbolCode>& list, uint16_t endSymbol = kEndSymbol) {
  ReferenceTable ref;
  std::map<std::string, uint32_t> pageOf; // prefix of 8k bits -> its page
  auto set = [&ref](uint32_t page, uint32_t index, uint8_t action, uint8_t symbol) {
    const uint32_t at = page * 256 + index;
    if (at + 256 >= kCCodecTableBytes) return; // a list that does not fit: only its pages count
    ++ref.writes[at];
    ref.bytes[at] = action;
    ref.bytes[at + 256] = symbol;
  };
  for (const auto& e : list) {
    uint32_t page = 0, index = 0;
    int used = 0; // bits of the current page's 8 taken so far
    std::string prefix;
    for (char bit : CodeBits(e)) {
      if (used == 8) { // the code runs on past this page: descend
        const auto [it, fresh] = pageOf.try_emplace(prefix, 2 * static_cast<uint32_t>(pageOf.size() + 1));
        if (fresh) set(page, index, kActionDescend, static_cast<uint8_t>(it->second));
        page = it->second;
        index = 0;
        used = 0;
      }
      index = index * 2 + (bit == '1');
      prefix += bit;
      ++used;
    }
    const uint32_t first = index << (8 - used);
    uint8_t action, symbol;
    if (e.symbol == endSymbol) {
      action = kActionEnd;
      symbol = static_cast<uint8_t>(used - 1); // 0xff for a 0-bit code
    } else {
      action = used == 0 ? kActionEnd : static_cast<uint8_t>((used - 1) * 0x1c);
      symbol = static_cast<uint8_t>(e.symbol);
    }
    for (uint32_t i = first; i < first + (1u << (8 - used)); ++i) set(page, i, action, symbol);
  }
  ref.pages = static_cast<uint32_t>(pageOf.size());
  return ref;
}

// One table object for the whole file, so builds reuse its storage as a
// decoder's repeated builds would.
DecodeTable g_table;

// The built table, or null (and a failure) if the build fails.
const uint8_t* Build(const std::vector<SymbolCode>& list, uint16_t endSymbol = kEndSymbol) {
  const Error e = CCodec_BuildTable(static_cast<uint16_t>(list.size()), endSymbol, list.data(), g_table);
  if (e) {
    ADD_FAILURE() << "the build failed: " << ErrorText(e);
    return nullptr;
  }
  return g_table.pages.get();
}

// "page 4 index 0x3a symbol half" for the first byte where the two differ.
std::string FirstDifference(const uint8_t* table, const Bytes& expected) {
  for (uint32_t at = 0; at < kCCodecTableBytes; ++at)
    if (table[at] != expected[at]) {
      char text[96];
      std::snprintf(text, sizeof text, "page %u index 0x%02x %s half: built 0x%02x, expected 0x%02x",
                    at / 512 * 2, at % 256, at % 512 < 256 ? "action" : "symbol", table[at], expected[at]);
      return text;
    }
  return "";
}

// Builds `list` both ways and compares. `complete`: every entry of every page
// in use must be set exactly once (else at most once).
void ExpectMatchesReference(const std::vector<SymbolCode>& list, bool complete = true,
                            uint16_t endSymbol = kEndSymbol) {
  ReferenceTable ref = BuildReference(list, endSymbol);
  ASSERT_LE(ref.pages, kCCodecMaxExtraPages) << "the case needs a list that fits";
  for (uint32_t page = 0; page <= 2 * ref.pages; page += 2)
    for (uint32_t i = 0; i < 256; ++i) {
      const int writes = ref.writes[page * 256 + i];
      if (complete ? writes != 1 : writes > 1) {
        ADD_FAILURE() << "reference entry page " << page << " index " << i << " set " << writes << " times";
        return;
      }
    }
  for (uint32_t page = 0; page <= kCCodecMaxPage; page += 2)
    for (uint32_t i = 0; i < 256; ++i)
      if (ref.writes[page * 256 + i] == 0) ref.bytes[page * 256 + i] = ref.bytes[page * 256 + 256 + i] = 0xe0;
  const uint8_t* table = Build(list, endSymbol);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(FirstDifference(table, ref.bytes), "");
}

// The descend targets in a built table, one per page taken.
std::multiset<uint32_t> DescendTargets(const uint8_t* table) {
  std::multiset<uint32_t> targets;
  if (!table) return targets;
  for (uint32_t page = 0; page <= kCCodecMaxPage; page += 2)
    for (uint32_t i = 0; i < 256; ++i)
      if (table[page * 256 + i] == kActionDescend) targets.insert(table[page * 256 + 256 + i]);
  return targets;
}

struct RandomListCase {
  uint32_t salt;
  int maxBits;
  double chainBias;
  bool shuffled;
};

// Lists up to 31 bits (four table steps) and a few up to 64 (eight), some in
// shuffled order (only the page numbers may depend on the order).
const RandomListCase kRandomLists[] = {
    {1, 10, 0.0, false}, {2, 12, 0.2, false}, {3, 16, 0.4, false}, {4, 20, 0.5, true},
    {5, 24, 0.6, false}, {6, 31, 0.7, false}, {7, 31, 0.9, true},  {8, 31, 0.8, false},
    {9, 48, 0.9, false}, {10, 64, 0.95, false}, {11, 64, 0.9, true},
};

TEST(DecodeTable, EmptySourceList) {
  const std::vector<SymbolCode> list = EncoderListFor({});
  ASSERT_EQ(list.size(), 257u);
  ASSERT_EQ(std::count_if(list.begin(), list.end(), [](auto& e) { return e.length == 8; }), 255);
  const uint8_t* table = Build(list);
  ASSERT_NE(table, nullptr);

  // Root: the 255 codes of 8 bits, one index each (an emit action, or the
  // end action with 7 if the end code is one of them), and one descend to
  // page 2 under the 9-bit codes' common first 8 bits.
  std::set<uint8_t> emitted;
  int descends = 0;
  size_t ends = 0;
  for (uint32_t i = 0; i < 256; ++i) {
    if (table[i] == kActionDescend) {
      ++descends;
      EXPECT_EQ(table[256 + i], 2) << "the one deeper page is page 2";
    } else if (table[i] == kActionEnd) {
      ++ends;
      EXPECT_EQ(table[256 + i], 7) << "an 8-bit end code ends 8 bits into its page";
    } else {
      EXPECT_EQ(table[i], CCodec_EmitAction(8)) << "root index " << i;
      emitted.insert(table[256 + i]);
    }
  }
  EXPECT_EQ(descends, 1);
  EXPECT_EQ(emitted.size() + ends, 255u) << "each 8-bit code on its own index, each byte value once";

  // Page 2: the two 9-bit codes, 128 indices each; an end code among them
  // carries 0 (its last step is 1 bit).
  const uint8_t* page2 = table + 2 * 256;
  for (uint32_t half : {0u, 128u}) {
    for (uint32_t i = half; i < half + 128; ++i) {
      EXPECT_EQ(page2[i], page2[half]);
      EXPECT_EQ(page2[256 + i], page2[256 + half]);
    }
    if (page2[half] == kActionEnd) {
      ++ends;
      EXPECT_EQ(page2[256 + half], 0);
    } else {
      EXPECT_EQ(page2[half], CCodec_EmitAction(1));
    }
  }
  EXPECT_EQ(ends, 1) << "one end code";
  EXPECT_TRUE(std::all_of(table + 4 * 256, table + kCCodecTableBytes, [](uint8_t b) { return b == 0xe0; }));

  ExpectMatchesReference(list);
}

TEST(DecodeTable, MatchesIndependentBuild) {
  {
    SCOPED_TRACE("empty source");
    ExpectMatchesReference(EncoderListFor({}));
  }
  for (const auto& file : CorpusFiles()) {
    SCOPED_TRACE(file);
    ExpectMatchesReference(EncoderListFor(ReadFile(file)));
  }
  for (const auto& c : kRandomLists) {
    SCOPED_TRACE("random list, salt " + std::to_string(c.salt));
    ExpectMatchesReference(RandomCompleteList(c.salt, c.maxBits, c.chainBias, c.shuffled));
  }
  // Another end symbol: byte 'e' gets the end action, and 256 an emit action
  // whose symbol byte is the low 8 bits of 256.
  SCOPED_TRACE("end symbol 'e'");
  ExpectMatchesReference(RandomCompleteList(12, 24, 0.5), true, 'e');
}

TEST(DecodeTable, ZeroBitEndCodeFillsTheRoot) {
  const std::vector<SymbolCode> list = {Code(kEndSymbol, "")};
  const uint8_t* table = Build(list);
  ASSERT_NE(table, nullptr);
  for (uint32_t i = 0; i < 256; ++i) {
    ASSERT_EQ(table[i], kActionEnd) << i;
    ASSERT_EQ(table[256 + i], 0xff) << i;
  }
  EXPECT_TRUE(std::all_of(table + 512, table + kCCodecTableBytes, [](uint8_t b) { return b == 0xe0; }));
}

TEST(DecodeTable, EmptyListLeavesEveryByteUnfilled) {
  // Dirty the storage first: builds reuse it.
  const std::vector<SymbolCode> full = RandomCompleteList(6, 31, 0.7);
  const uint8_t* before = Build(full);
  ASSERT_FALSE(CCodec_BuildTable(0, kEndSymbol, full.data(), g_table));
  const uint8_t* table = g_table.pages.get();
  EXPECT_EQ(table, before);
  EXPECT_TRUE(std::all_of(table, table + kCCodecTableBytes, [](uint8_t b) { return b == 0xe0; }));
}

TEST(DecodeTable, PageLimit) {
  const struct {
    uint32_t pages;
    bool builds;
  } cases[] = {{126, true}, {127, false}, {128, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.pages) + " pages");
    const std::vector<SymbolCode> list = ListNeedingPages(c.pages);
    ASSERT_EQ(list.size(), 257u);
    ASSERT_EQ(PrefixPages(list), c.pages);
    EXPECT_EQ(CCodec_PagesNeeded(static_cast<uint16_t>(list.size()), list.data()), c.pages);
    if (c.builds) {
      ExpectMatchesReference(list);
      const uint8_t* table = Build(list);
      ASSERT_NE(table, nullptr);
      EXPECT_EQ(DescendTargets(table).size(), c.pages);
      EXPECT_EQ(*DescendTargets(table).rbegin(), kCCodecMaxPage) << "the last page is 252";
      continue;
    }
    DecodeTable table;
    EXPECT_EQ(CCodec_BuildTable(static_cast<uint16_t>(list.size()), kEndSymbol, list.data(), table).kind,
              ErrorKind::kTableFull);
  }
}

TEST(DecodeTable, PagesNeededIsWhatTheBuilderTakes) {
  // Lists of at most 9 bits grown mostly at their deepest leaf need 121 to
  // 128 pages, on both sides of the limit; the others are long and shallow.
  const struct {
    int maxBits;
    double chainBias;
  } shapes[] = {{9, 0.95}, {9, 0.99}, {10, 0.5}, {16, 0.3}, {31, 0.7}, {64, 0.9}};
  int fits = 0, overflows = 0;
  for (uint32_t salt = 0; salt < 48; ++salt) {
    const auto& shape = shapes[salt % 6];
    const std::vector<SymbolCode> list = RandomCompleteList(salt, shape.maxBits, shape.chainBias, salt % 4 == 1);
    SCOPED_TRACE("salt " + std::to_string(salt) + ", up to " + std::to_string(shape.maxBits) + " bits");
    const uint32_t pages = BuildReference(list).pages;
    ASSERT_EQ(PrefixPages(list), pages);
    EXPECT_EQ(CCodec_PagesNeeded(static_cast<uint16_t>(list.size()), list.data()), pages);
    if (pages <= kCCodecMaxExtraPages) {
      ++fits;
      std::multiset<uint32_t> expected;
      for (uint32_t p = 1; p <= pages; ++p) expected.insert(2 * p);
      EXPECT_EQ(DescendTargets(Build(list)), expected) << "pages 2, 4, ... each taken once";
    } else {
      ++overflows;
      DecodeTable table;
      EXPECT_EQ(CCodec_BuildTable(static_cast<uint16_t>(list.size()), kEndSymbol, list.data(), table).kind,
                ErrorKind::kTableFull);
    }
  }
  // Both sides of the limit must stay covered if the generator changes.
  EXPECT_GT(fits, 0);
  EXPECT_GT(overflows, 0);
}

} // namespace
