#include "encoder/huff_tree.h"

#include <algorithm>

#include "common/platform.h"

static constexpr int kNodeBlockSize = 1024;
static HuffNode* g_nodeBlock;

int HuffTree_CompareCounts(const HuffNode* a, const HuffNode* b) {
  return a->count < b->count ? -1 : a->count > b->count ? 1 : 0;
}

// Takes the cheaper of the two queue heads; a leaf wins a tie.
static HuffNode* Pick(HuffNode** work, int& leafHead, int& mergeHead) {
  if (work[leafHead]->count <= work[mergeHead]->count) return work[leafHead++];
  return work[mergeHead++];
}

uint16_t HuffTree_Create(uint16_t n, const uint64_t* counts, HuffNode** root) {
  if (!g_nodeBlock) {
    g_nodeBlock = static_cast<HuffNode*>(Platform_Allocate(kNodeBlockSize * sizeof(HuffNode)));
    if (!g_nodeBlock) return 0;
  }
  HuffNode* next = g_nodeBlock;
  HuffNode* work[kNodeBlockSize];

  for (uint16_t i = 0; i < n; ++i) {
    *next = HuffNode{nullptr, nullptr, counts[i], i, 0};
    work[i] = next++;
  }
  // Stable, so equal counts keep ascending symbol order and every build of
  // the same counts writes the same squish file.
  std::stable_sort(work, work + n, [](const HuffNode* a, const HuffNode* b) {
    return HuffTree_CompareCounts(a, b) < 0;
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
  *root = work[mergeTail - 1];
  return 1;
}
