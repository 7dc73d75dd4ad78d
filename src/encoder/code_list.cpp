#include "encoder/code_list.h"

#include <algorithm>
#include <cstring>
#include <iterator>

using LeafVisitor = void (*)(const HuffNode* leaf, uint16_t depth);

static LeafVisitor g_leafVisitor;
static SymbolCode* g_listCursor;
static uint16_t g_entryCount;
static const SymbolCode* g_codeIndex[256];
// The path to the node being visited, in the bit order of SymbolCode::code.
// Room for the deepest leaf a 257-leaf tree can have, so no walk can run
// past it; entries keep only its first 8 bytes.
static uint8_t g_currentCode[32];

void HuffTree_Init() { g_leafVisitor = nullptr; }

uint16_t HuffTree_ToCodeList(const HuffNode* root, SymbolCode* list) {
  g_leafVisitor = HuffTree_AddListEntry;
  g_listCursor = list;
  g_entryCount = 0;
  std::memset(g_currentCode, 0, sizeof g_currentCode);
  std::fill(std::begin(g_codeIndex), std::end(g_codeIndex), nullptr);
  HuffTree_Walk(root, 0);
  return g_entryCount;
}

void HuffTree_Walk(const HuffNode* node, uint16_t depth) {
  uint8_t& byte = g_currentCode[depth / 8];
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (depth % 8));
  if (node->left) HuffTree_Walk(node->left, depth + 1);
  if (node->right) {
    byte |= mask;
    HuffTree_Walk(node->right, depth + 1);
    byte &= static_cast<uint8_t>(~mask);
  } else if (!node->left) {
    g_leafVisitor(node, depth);
  }
}

void HuffTree_AddListEntry(const HuffNode* leaf, uint16_t depth) {
  SymbolCode* entry = g_listCursor++;
  entry->reserved = 0;
  entry->length = static_cast<uint8_t>(std::min<uint16_t>(depth, 255));
  entry->symbol = leaf->symbol;
  std::memcpy(entry->code, g_currentCode, sizeof entry->code);
  if (leaf->symbol < 256) g_codeIndex[leaf->symbol] = entry;
  ++g_entryCount;
}

void HuffTree_IndexCodeList(SymbolCode* list, uint16_t count) {
  std::fill(std::begin(g_codeIndex), std::end(g_codeIndex), nullptr);
  for (uint16_t i = 0; i < count; ++i)
    if (list[i].symbol < 256) g_codeIndex[list[i].symbol] = &list[i];
  g_entryCount = count;
}

const SymbolCode* HuffTree_FindCode(const SymbolCode* list, uint16_t symbol) {
  if (symbol < 256) return g_codeIndex[symbol];
  for (uint16_t i = 0; i < g_entryCount; ++i)
    if (list[i].symbol == symbol) return &list[i];
  return nullptr;
}

bool HuffTree_CurrentCodeIsClear() {
  return std::all_of(std::begin(g_currentCode), std::end(g_currentCode), [](uint8_t b) { return b == 0; });
}
