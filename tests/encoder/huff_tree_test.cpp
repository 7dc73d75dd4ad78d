// SPDX-License-Identifier: MIT
// The Huffman tree build: the shapes the tie rules fix (leaf before internal
// node, lower subtree on the 0 branch, equal counts in symbol order), the
// depths of the typical count tables, and 64-bit counts.
#include <gtest/gtest.h>

#include <memory>

#include <cstdlib>
#include <vector>

#include "common/platform_testing.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// The root of a new tree for `counts`; the tree lives until the test
// program ends.
const HuffNode* Build(const std::vector<uint64_t>& counts) {
  static std::vector<std::unique_ptr<HuffTree>> trees;
  trees.push_back(std::make_unique<HuffTree>());
  EXPECT_FALSE(HuffTree_Create(static_cast<uint16_t>(counts.size()), counts.data(), *trees.back()));
  return trees.back()->root;
}

bool IsLeaf(const HuffNode* node) { return !node->left && !node->right; }

// Checks what every node must hold and records each leaf's depth by symbol
// (-1: no leaf seen).
void CheckNode(const HuffNode* node, int depth, const std::vector<uint64_t>& counts, std::vector<int>& depths) {
  if (IsLeaf(node)) {
    ASSERT_LT(node->symbol, counts.size());
    EXPECT_EQ(depths[node->symbol], -1) << "two leaves for symbol " << node->symbol;
    EXPECT_EQ(node->count, counts[node->symbol]);
    EXPECT_EQ(node->height, 0);
    depths[node->symbol] = depth;
    return;
  }
  ASSERT_TRUE(node->left && node->right) << "internal node with one child";
  EXPECT_EQ(node->count, node->left->count + node->right->count);
  EXPECT_EQ(node->height, 1 + std::max(node->left->height, node->right->height));
  EXPECT_LE(node->left->height, node->right->height) << "taller subtree on the 0 branch";
  CheckNode(node->left, depth + 1, counts, depths);
  CheckNode(node->right, depth + 1, counts, depths);
}

// Builds the tree, checks it and returns each symbol's depth.
std::vector<int> Depths(const std::vector<uint64_t>& counts) {
  std::vector<int> depths(counts.size(), -1);
  CheckNode(Build(counts), 0, counts, depths);
  for (size_t s = 0; s < counts.size(); ++s) EXPECT_NE(depths[s], -1) << "no leaf for symbol " << s;
  return depths;
}

std::vector<int> SymbolsAtDepth(const std::vector<int>& depths, int depth) {
  std::vector<int> symbols;
  for (size_t s = 0; s < depths.size(); ++s)
    if (depths[s] == depth) symbols.push_back(static_cast<int>(s));
  return symbols;
}

} // namespace

// With stable sorting, equal counts keep ascending symbol order, which fixes
// which symbols end up one level deeper in these balanced trees.
TEST(HuffTree, AllCountsZero) {
  const std::vector<int> depths = Depths(std::vector<uint64_t>(kSymbolCount, 0));
  EXPECT_EQ(SymbolsAtDepth(depths, 8).size(), 255u);
  EXPECT_EQ(SymbolsAtDepth(depths, 9), (std::vector<int>{0, 1}));
}

TEST(HuffTree, AllByteValuesEquallyOften) {
  std::vector<uint64_t> counts(kSymbolCount, 5);
  counts[kEndSymbol] = 0;
  const std::vector<int> depths = Depths(counts);
  EXPECT_EQ(SymbolsAtDepth(depths, 8).size(), 255u);
  EXPECT_EQ(SymbolsAtDepth(depths, 9), (std::vector<int>{0, kEndSymbol}));
}

TEST(HuffTree, OneByteValueOnly) {
  std::vector<uint64_t> counts(kSymbolCount, 0);
  counts['x'] = 1000;
  const HuffNode* root = Build(counts);
  ASSERT_TRUE(IsLeaf(root->left));
  EXPECT_EQ(root->left->symbol, 'x');
  std::vector<int> depths(kSymbolCount, -1);
  CheckNode(root->right, 1, counts, depths);
  for (size_t s = 0; s < kSymbolCount; ++s)
    if (s != 'x') {
      EXPECT_EQ(depths[s], 9) << "symbol " << s;
    }
}

TEST(HuffTree, LeafWinsATieWithAnInternalNode) {
  // Leaves 1 1 2 2: after (0,1) makes a node of 2, both leaves of 2 come
  // before it, so they pair up and every symbol has depth 2. Taking the
  // node first would give depths 3 3 2 1.
  EXPECT_EQ(Depths({1, 1, 2, 2}), (std::vector<int>{2, 2, 2, 2}));
}

TEST(HuffTree, LowerSubtreeGoesOnTheZeroBranch) {
  // Leaves 1 1 3 3: node A = (0,1) has count 2, so it is picked before leaf
  // 2 (count 3), yet leaf 2 is lower and goes left. Then leaf 3 (3) goes
  // left of node (2,A) (5). On equal heights the first pick goes left.
  const HuffNode* root = Build({1, 1, 3, 3});
  ASSERT_TRUE(IsLeaf(root->left));
  EXPECT_EQ(root->left->symbol, 3);
  const HuffNode* b = root->right;
  ASSERT_TRUE(IsLeaf(b->left));
  EXPECT_EQ(b->left->symbol, 2);
  const HuffNode* a = b->right;
  ASSERT_TRUE(IsLeaf(a->left) && IsLeaf(a->right));
  EXPECT_EQ(a->left->symbol, 0);
  EXPECT_EQ(a->right->symbol, 1);
}

TEST(HuffTree, EqualCountsStayInSymbolOrder) {
  // Leaves 0 0 0 in symbol order: (0,1) first, then leaf 2 wins the tie
  // with that node and, being lower, goes left.
  const HuffNode* root = Build({0, 0, 0});
  ASSERT_TRUE(IsLeaf(root->left));
  EXPECT_EQ(root->left->symbol, 2);
  EXPECT_EQ(root->right->left->symbol, 0);
  EXPECT_EQ(root->right->right->symbol, 1);
}

TEST(HuffTree, CountsAboveThirtyTwoBits) {
  // Counts that agree in their low 32 bits: a 32-bit compare or sum would
  // put symbol 0 (2^40) among the rare ones and wrap the root's count.
  std::vector<uint64_t> counts(kSymbolCount, 1);
  counts[0] = uint64_t{1} << 40;
  counts[1] = (uint64_t{1} << 33) + 1;
  counts[2] = (uint64_t{1} << 32) + 1;
  counts[kEndSymbol] = 0;
  uint64_t sum = 0;
  for (uint64_t c : counts) sum += c;
  const HuffNode* root = Build(counts);
  EXPECT_EQ(root->count, sum);
  const std::vector<int> depths = Depths(counts);
  EXPECT_EQ(depths[0], 1);
  EXPECT_EQ(depths[1], 2);
  EXPECT_EQ(depths[2], 3);
  EXPECT_GE(depths[3], 4);

  // A count of 2^32 + 1 against one of 2: a comparison that kept only the
  // low 32 bits would take the big one for the rarer.
  std::vector<uint64_t> pair(kSymbolCount, 0);
  pair[0] = (uint64_t{1} << 32) + 1;
  pair[1] = 2;
  const std::vector<int> pairDepths = Depths(pair);
  EXPECT_EQ(pairDepths[0], 1);
  EXPECT_GT(pairDepths[1], 1);
}

TEST(HuffTree, SumJustBelowTheSentinel) {
  // Four counts of 2^62 - 1 and the rest 0: the root's count is 2^64 - 4,
  // above every 63-bit value and still below the sentinel.
  std::vector<uint64_t> counts(kSymbolCount, 0);
  for (size_t s : {10u, 20u, 30u, 40u}) counts[s] = (uint64_t{1} << 62) - 1;
  const HuffNode* root = Build(counts);
  EXPECT_EQ(root->count, UINT64_MAX - 3);
  const std::vector<int> depths = Depths(counts);
  for (size_t s : {10u, 20u, 30u, 40u}) EXPECT_LE(depths[s], 3) << "symbol " << s;
}

TEST(HuffTree, RebuildGivesTheSameTree) {
  // The node block is reused: a second build of other counts and then of
  // the first ones must not keep anything of the earlier trees.
  std::vector<uint64_t> counts(kSymbolCount, 0);
  for (uint8_t b : RandomBytes(5000, 9)) ++counts[b % 40];
  const std::vector<int> first = Depths(counts);
  Depths(std::vector<uint64_t>(kSymbolCount, 0));
  EXPECT_EQ(Depths(counts), first);
}

TEST(HuffTree, NodeBlockThatCannotBeHad) {
  const std::vector<uint64_t> counts(kSymbolCount, 0);
  HuffTree tree;
  Platform_FailAllocationsAfter(0);
  EXPECT_EQ(HuffTree_Create(kSymbolCount, counts.data(), tree).kind, ErrorKind::kTreeBuild);
  Platform_FailAllocationsAfter(-1);
  EXPECT_EQ(tree.root, nullptr);
  // Nothing was kept of the failure: the next build takes its block.
  EXPECT_FALSE(HuffTree_Create(kSymbolCount, counts.data(), tree));
  EXPECT_NE(tree.root, nullptr);
}
