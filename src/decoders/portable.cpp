// SPDX-License-Identifier: MIT
// The portable decoder: ordinary C++, laid out as eight blocks of code, one
// per bit position p, so the bit position is never stored or tested: it is
// the block that runs. Each block is a switch over the action byte whose
// handlers have their shift, their fetch and their successor block fixed at
// compile time; every handler jumps straight into the next block, never back
// to a common loop head. The per-step work is one table read for the action,
// one for the symbol byte, one output write, at most one fetched byte, and
// the symbol limit count, the only bookkeeping.

#include "codec/codec.h"
#include "decoders/decoders.h"
#include "decoders_internal.h"


#define INDEX(p) ((window >> (8 - (p))) & 0xff)

// Jump to block q; q is a constant, so the switch folds into one jump.
#define GOTO_BLOCK(q)     \
  switch (q) {            \
    case 0: goto block0;  \
    case 1: goto block1;  \
    case 2: goto block2;  \
    case 3: goto block3;  \
    case 4: goto block4;  \
    case 5: goto block5;  \
    case 6: goto block6;  \
    default: goto block7; \
  }

// The symbol is stored after the fetch, as in the threaded decoder, so a
// stop at the input bound leaves both with the same count.
#define EMIT(p, n)                            \
  case CCodec_EmitAction(n): {                \
    const uint8_t symbol = page[256 + index]; \
    if ((p) + (n) >= 8) DECODER_FETCH();      \
    *out++ = symbol;                          \
    index = INDEX(((p) + (n)) & 7);           \
    page = table;                             \
    action = page[index];                     \
    GOTO_BLOCK(((p) + (n)) & 7);              \
  }

#define BLOCK(p)                                \
  block##p:                                     \
  if (--limit < 0) goto symbolLimit;            \
  switch (action) {                             \
    EMIT(p, 1) EMIT(p, 2) EMIT(p, 3) EMIT(p, 4) \
    EMIT(p, 5) EMIT(p, 6) EMIT(p, 7) EMIT(p, 8) \
    case kActionDescend:                        \
      ++limit;                                  \
      page = table + page[256 + index] * 256u;  \
      DECODER_FETCH();                          \
      index = INDEX(p);                         \
      action = page[index];                     \
      goto block##p;                            \
    case kActionEnd:                            \
      threshold = 7 - (p);                      \
      goto stop;                                \
    default:                                    \
      goto unknown;                             \
  }

namespace trelk {

uint16_t CCodec_Decode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                       uint32_t /*previousLength*/) {
  const uint8_t* const table = decodeTable.pages.get();
  const uint8_t* const inEnd = input + kDecodeInputArea;
  uint32_t window = (uint32_t(input[0]) << 8) | input[1];
  uint32_t ahead = input[2];
  const uint8_t* in = input + 3; // the byte after `ahead`
  uint8_t* out = output;
  const uint8_t* page = table;
  uint32_t index = window >> 8;
  uint32_t action = page[index];
  int16_t limit = kPortableSymbolLimit;
  int threshold = -1; // 7 - p at an end action; none at the other stops

  BLOCK(0)
  BLOCK(1)
  BLOCK(2)
  BLOCK(3)
  BLOCK(4)
  BLOCK(5)
  BLOCK(6)
  BLOCK(7)

unknown:
  // No table the builder makes holds such a byte; hand it to the caller
  // after the symbols so far (decoders.h).
  *count = static_cast<uint32_t>(out - output);
  *out = static_cast<uint8_t>(action);
  return kDecodeUnknownAction;

stop:
  // The end code ended in the current byte when its last step's bit count
  // fits what is left of the byte; the window's low byte then is not part of
  // the chunk.
  if (page[256 + index] <= threshold) --in;
symbolLimit:
overrun:
  *count = static_cast<uint32_t>(out - output);
  // `in` is one past the lookahead byte, i.e. one past the next byte to take.
  return static_cast<uint16_t>(in - input);
}

} // namespace trelk
