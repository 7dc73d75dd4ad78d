// SPDX-License-Identifier: MIT
#include <algorithm>

#include "common/platform.h"
#include "encoder/encoder.h"

namespace trelk {

// The sort's comparison: -1, 0 or 1 as the first node's count is smaller,
// equal or larger.
static int CompareCounts(const HuffNode* a, const HuffNode* b) {
  return a->count < b->count ? -1 : a->count > b->count ? 1 : 0;
}

// Takes the cheaper of the two queue heads; a leaf wins a tie.
static HuffNode* Pick(HuffNode** work, int& leafHead, int& mergeHead) {
  if (work[leafHead]->count <= work[mergeHead]->count) return work[leafHead++];
  return work[mergeHead++];
}

Error HuffTree_Create(uint16_t n, const uint64_t* counts, HuffTree& tree) {
  if (n < 2 || n > kHuffMaxSymbols) return {ErrorKind::kTreeBuild};
  if (!tree.nodes) {
    tree.nodes.reset(static_cast<HuffNode*>(Platform_Allocate(kHuffNodeBlock * sizeof(HuffNode))));
    if (!tree.nodes) return Platform_AllocationFailure(ErrorKind::kTreeBuild);
  }
  HuffNode* next = tree.nodes.get();
  HuffNode* work[kHuffNodeBlock];

  for (uint16_t i = 0; i < n; ++i) {
    *next = HuffNode{nullptr, nullptr, counts[i], i, 0};
    work[i] = next++;
  }
  // Stable, so equal counts keep ascending symbol order and every build of
  // the same counts writes the same squish file.
  std::stable_sort(work, work + n, [](const HuffNode* a, const HuffNode* b) {
    return CompareCounts(a, b) < 0;
  });

  HuffNode* sentinel = next++;
  *sentinel = HuffNode{nullptr, nullptr, kHuffSentinelCount, 0, 0};
  int leafHead = 0;
  int mergeHead = n + 1;
  int mergeTail = n + 1;
  work[n] = sentinel;
  work[mergeTail] = sentinel;

  for (;;) {
    HuffNode* x = Pick(work, leafHead, mergeHead);
    HuffNode* y = Pick(work, leafHead, mergeHead);
    if (y->count == kHuffSentinelCount) break;
    if (x->height > y->height) std::swap(x, y);
    HuffNode* node = next++;
    *node = HuffNode{x, y, x->count + y->count, 0, static_cast<uint8_t>(y->height + 1)};
    work[mergeTail++] = node;
    work[mergeTail] = sentinel;
  }
  tree.root = work[mergeTail - 1];
  return {};
}

} // namespace trelk
