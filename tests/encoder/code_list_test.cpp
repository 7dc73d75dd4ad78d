// SPDX-License-Identifier: MIT
// The symbol/code list made by the tree walk: one entry per symbol, each the
// path to its leaf, in ascending code order, with a code index that matches
// the list. Checked on trees of very different shapes, codes of more than 56
// and more than 64 bits included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/wide_internal.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

struct Leaf {
  uint16_t symbol;
  std::string path; // '0' for each left branch, '1' for each right one
};

// The leaves in the order of their paths, found without the walk under test.
void Paths(const HuffNode* node, const std::string& path, std::vector<Leaf>& leaves) {
  if (!node->left && !node->right) {
    leaves.push_back({node->symbol, path});
    return;
  }
  Paths(node->left, path + "0", leaves);
  Paths(node->right, path + "1", leaves);
}

// Bit k of the entry's code bytes, k < 64.
bool Bit(const SymbolCode& e, size_t k) { return e.code[k / 8] & (0x80 >> (k % 8)); }

struct Case {
  const char* name;
  std::vector<uint64_t> counts;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"all zero", std::vector<uint64_t>(kSymbolCount, 0)});
  std::vector<uint64_t> one(kSymbolCount, 0);
  one[0] = 1000;
  cases.push_back({"one value", one});
  std::vector<uint64_t> equal(kSymbolCount, 7);
  equal[kEndSymbol] = 0;
  cases.push_back({"all equal", equal});
  std::vector<uint64_t> text(kSymbolCount, 0);
  for (uint8_t b : CorpusFile("alice29.txt")) ++text[b];
  cases.push_back({"alice29.txt", text});
  // 56 Fibonacci counts and 201 zeros: the longest codes have exactly 64
  // bits, all eight code bytes.
  cases.push_back({"codes up to 64 bits", FibonacciCounts(56)});
  // 91 Fibonacci counts sum to F(93) - 1, still below 2^64: leaves deeper
  // than the 64 bits an entry holds.
  cases.push_back({"codes over 64 bits", FibonacciCounts(91)});
  return cases;
}

} // namespace

TEST(CodeList, EntriesAreTheLeafPathsInOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    HuffTree tree;
    ASSERT_FALSE(HuffTree_Create(kSymbolCount, c.counts.data(), tree));
    std::vector<Leaf> leaves;
    Paths(tree.root, "", leaves);
    ASSERT_EQ(leaves.size(), kSymbolCount);

    CodeList codes;
    ASSERT_EQ(HuffTree_ToCodeList(tree, codes), kSymbolCount);
    ASSERT_EQ(codes.count, kSymbolCount);
    const std::vector<SymbolCode> list(codes.entries, codes.entries + kSymbolCount);

    size_t longest = 0;
    for (size_t i = 0; i < kSymbolCount; ++i) {
      const SymbolCode& e = list[i];
      const std::string& path = leaves[i].path;
      SCOPED_TRACE("entry " + std::to_string(i));
      longest = std::max(longest, path.size());
      EXPECT_EQ(e.symbol, leaves[i].symbol);
      EXPECT_EQ(e.length, path.size());
      // The first 64 bits of the path, then zeros.
      for (size_t k = 0; k < 64; ++k)
        EXPECT_EQ(Bit(e, k), k < path.size() && path[k] == '1') << "bit " << k;
    }
    if (std::string(c.name) == "codes up to 64 bits") {
      EXPECT_EQ(longest, kMaxCodeBits);
    }
    if (std::string(c.name) == "codes over 64 bits") {
      EXPECT_GT(longest, kMaxCodeBits);
    }
  }
}

TEST(CodeList, IsACompleteCodeInAscendingOrder) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<SymbolCode> list = TreeList(c.counts.data());

    std::vector<int> seen(kSymbolCount, 0);
    // Kraft sum in units of 2^-127: exactly 1 for a complete prefix code.
    Wide128 kraft = 0;
    for (const SymbolCode& e : list) {
      ASSERT_LE(e.symbol, kEndSymbol);
      ++seen[e.symbol];
      ASSERT_GE(e.length, 1);
      kraft += Wide128(1) << (127 - e.length);
    }
    for (size_t s = 0; s < kSymbolCount; ++s) EXPECT_EQ(seen[s], 1) << "symbol " << s;
    EXPECT_TRUE(kraft == Wide128(1) << 127) << "Kraft sum is not 1";

    EXPECT_EQ(SymbolCode_Bits(list.front()), 0u);
    const SymbolCode& last = list.back();
    const int lastBits = std::min<int>(last.length, 64);
    EXPECT_EQ(SymbolCode_Bits(last), ~uint64_t{0} << (64 - lastBits)) << "last code is not all 1";
    // Codes longer than 64 bits may agree in the 64 bits an entry keeps.
    for (size_t i = 1; i < kSymbolCount; ++i) {
      if (list[i - 1].length <= 64 && list[i].length <= 64)
        EXPECT_LT(SymbolCode_Bits(list[i - 1]), SymbolCode_Bits(list[i])) << "entry " << i;
      else
        EXPECT_LE(SymbolCode_Bits(list[i - 1]), SymbolCode_Bits(list[i])) << "entry " << i;
    }
  }
}

TEST(CodeList, CodeIndexMatchesTheList) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const CodeList list = MakeCodeList(TreeList(c.counts.data()));
    for (const SymbolCode& e : list.entries) EXPECT_EQ(HuffTree_FindCode(list, e.symbol), &e) << e.symbol;
  }
}

TEST(CodeList, IndexOfAHandMadeList) {
  // A list without the end symbol, or without a byte value, has nothing to
  // find for it.
  const CodeList list = MakeCodeList(Codes({{'a', "0"}, {'b', "10"}, {kEndSymbol, "11"}}));
  EXPECT_EQ(HuffTree_FindCode(list, 'a'), &list.entries[0]);
  EXPECT_EQ(HuffTree_FindCode(list, 'b'), &list.entries[1]);
  EXPECT_EQ(HuffTree_FindCode(list, kEndSymbol), &list.entries[2]);
  EXPECT_EQ(HuffTree_FindCode(list, 'c'), nullptr);

  const CodeList noEnd = MakeCodeList(Codes({{'a', "0"}, {'b', "1"}}));
  EXPECT_EQ(HuffTree_FindCode(noEnd, 'b'), &noEnd.entries[1]);
  EXPECT_EQ(HuffTree_FindCode(noEnd, kEndSymbol), nullptr);
}
