// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <iterator>

#include "encoder/encoder.h"

namespace trelk {

namespace {

// A leaf's depth is at most n - 1 in a tree of n leaves, so the path buffer
// has a bit for every branch a walk of any tree HuffTree_Create builds takes.
constexpr uint32_t kMaxDepth = kHuffMaxSymbols - 1;
constexpr uint32_t kPathBytes = kMaxDepth / 8 + 1;
static_assert(8 * kPathBytes > kMaxDepth, "the deepest leaf's path fits");

// The walk's state: where the next entry goes, and the path to the node
// being visited in the bit order of SymbolCode::code (entries keep only its
// first 8 bytes).
struct Walk {
  CodeList& list;
  uint8_t path[kPathBytes] = {};
};

void AddListEntry(Walk& w, const HuffNode* leaf, uint16_t depth) {
  if (w.list.count == kSymbolCount) return; // a tree of more leaves than a list holds
  SymbolCode& entry = w.list.entries[w.list.count];
  entry.length = static_cast<uint8_t>(std::min<uint16_t>(depth, 255));
  entry.symbol = leaf->symbol;
  std::memcpy(entry.code, w.path, sizeof entry.code);
  if (leaf->symbol < 256) w.list.index[leaf->symbol] = w.list.count;
  ++w.list.count;
}

void WalkTree(Walk& w, const HuffNode* node, uint16_t depth) {
  uint8_t& byte = w.path[depth / 8];
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (depth % 8));
  if (node->left) WalkTree(w, node->left, static_cast<uint16_t>(depth + 1));
  if (node->right) {
    byte |= mask;
    WalkTree(w, node->right, static_cast<uint16_t>(depth + 1));
    byte &= static_cast<uint8_t>(~mask);
  } else if (!node->left) {
    AddListEntry(w, node, depth);
  }
}

} // namespace

uint16_t HuffTree_ToCodeList(const HuffTree& tree, CodeList& list) {
  list.count = 0;
  std::fill(std::begin(list.index), std::end(list.index), kNoEntry);
  Walk w{list};
  WalkTree(w, tree.root, 0);
  return list.count;
}

void CodeList_Index(CodeList& list) {
  std::fill(std::begin(list.index), std::end(list.index), kNoEntry);
  for (uint16_t i = 0; i < list.count; ++i)
    if (list.entries[i].symbol < 256) list.index[list.entries[i].symbol] = i;
}

const SymbolCode* HuffTree_FindCode(const CodeList& list, uint16_t symbol) {
  if (symbol < 256) return list.index[symbol] == kNoEntry ? nullptr : &list.entries[list.index[symbol]];
  for (uint16_t i = 0; i < list.count; ++i)
    if (list.entries[i].symbol == symbol) return &list.entries[i];
  return nullptr;
}

} // namespace trelk
