// SPDX-License-Identifier: MIT
// Inside the table builder: adding one entry at a time, for the builder and
// the tests that build tables entry by entry.
#pragma once

#include "codec/codec.h"

namespace trelk {

// The state of one table build.
struct CCodec_Builder {
  uint8_t* table;       // kCCodecTableBytes, filled with kActionEnd first
  uint16_t pageCounter; // the last page taken; 0 = only the root
  uint16_t endSymbol;
};

// Adds one entry, taking new pages as it needs them. Fails with kTableFull,
// having filled nothing of this entry's last step, when it needs a page past
// kCCodecMaxPage.
Error CCodec_AddToTable(CCodec_Builder& builder, const SymbolCode* entry);

} // namespace trelk
