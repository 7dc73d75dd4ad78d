// The symbol/code list made from the encoder's tree: a depth-first walk, 0
// branch first, visits the leaves in ascending code order and appends one
// SymbolCode per leaf. The walk also fills the code index (byte value to
// entry) that the packer uses, so finding a byte's code is one indexed load.
// The index and the walk's state are module state: valid from the latest
// HuffTree_ToCodeList (or HuffTree_IndexCodeList) until the process ends.
#pragma once

#include <cstdint>

#include "common/format.h"
#include "encoder/huff_tree.h"

// Start-up: clears the leaf visitor.
void HuffTree_Init();

// Walks the tree from `root` into `list` (room for kSymbolCount entries) and
// returns the number of entries made: kSymbolCount for every tree that
// HuffTree_Create builds. A leaf deeper than 255 branches (impossible for
// counts that sum below 2^64) gets length 255; deeper than 64 its code
// bytes hold only the first 64 bits. Such a list never fits the decoder
// (fit_code.h) and is replaced before anything is written.
uint16_t HuffTree_ToCodeList(const HuffNode* root, SymbolCode* list);

// The recursive walk and the leaf visitor that HuffTree_ToCodeList installs.
void HuffTree_Walk(const HuffNode* node, uint16_t depth);
void HuffTree_AddListEntry(const HuffNode* leaf, uint16_t depth);

// Rebuilds the code index from a list made some other way (fit_code.h).
void HuffTree_IndexCodeList(SymbolCode* list, uint16_t count);

// REQUIRES: the code index was made from `list`; a symbol below 256 has an
// entry there (every list the encoder makes holds all 257 symbols).
// The entry of `symbol`: one indexed load for a byte value, a search of the
// list for the end symbol (null if the list lacks it).
const SymbolCode* HuffTree_FindCode(const SymbolCode* list, uint16_t symbol);

// True when the current code is all zeros again (it is after every walk).
bool HuffTree_CurrentCodeIsClear();
