// The encoder's Huffman tree over the 257 symbols. Every symbol gets a leaf,
// whatever its count, so every symbol ends up with a code. The merge takes
// nodes from two first-in-first-out queues (the sorted leaves, then the
// internal nodes in the order they are made) with fixed tie rules, so one set
// of counts always gives one tree:
//   - leaves are sorted by count with a stable sort: equal counts stay in
//     ascending symbol order;
//   - on equal counts at the two queue heads the leaf is taken;
//   - of the two nodes merged the lower one goes to the 0 branch (`left`),
//     the first pick when their heights are equal.
// Only the code-list walk (code_list.h) reads the tree.
#pragma once

#include <cstdint>

struct HuffNode {
  HuffNode* left;  // 0 branch; null in a leaf
  HuffNode* right; // 1 branch; null in a leaf
  uint64_t count;  // leaf: the symbol's count; internal: sum of the children
  uint16_t symbol; // leaf only
  uint8_t height;  // 0 in a leaf; 1 + the taller child's height
};

// Count of the one sentinel node that ends both queues; no real node reaches
// it as long as the counts sum to less (they are the byte counts of a file).
inline constexpr uint64_t kHuffSentinelCount = UINT64_MAX;
inline constexpr uint16_t kHuffMaxSymbols = 511; // the node block holds 1024

// REQUIRES: 2 <= n <= kHuffMaxSymbols; the counts sum to less than
// kHuffSentinelCount.
// Builds the tree for counts[0..n-1] and stores its root. Returns 1, or 0 when
// the node block cannot be had (root untouched). The nodes live in one block
// taken on the first build and reused by later ones, so a new build ends the
// previous tree.
uint16_t HuffTree_Create(uint16_t n, const uint64_t* counts, HuffNode** root);

// The sort's comparison: -1, 0 or 1 as the first node's count is smaller,
// equal or larger.
int HuffTree_CompareCounts(const HuffNode* a, const HuffNode* b);
