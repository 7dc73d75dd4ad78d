// SPDX-License-Identifier: MIT
// The threaded decoder: one handler for every pair of bit position and
// action, 8 groups of 10, generated from one definition below. Group g serves
// bit position p = 7 - g; a handler's shift, whether it fetches a byte and the
// group it continues in are constants of that handler. Each handler ends with
// its own dispatch: read the next action byte, jump through the successor
// group's table of handler addresses indexed by that byte. There is no loop,
// no step counter, no test of the action value or of the bit position; the
// only test is the input bound in the handlers that fetch (decoders.h).
//
// Why it looks like this: the cost of a step is the indirect jump, whose
// target is the next code's length and so mispredicts often on real data;
// each miss waits for window -> index -> action byte -> handler address.
// Keeping one jump site per handler lets the predictor learn each handler's
// successors apart: g++ otherwise merges the identical dispatch tails
// (cross-jumping) down to 24 shared jumps, so this file is built with
// -fno-crossjumping, about 6 % faster on the corpus. objdump -d shows 73
// `jmp *` in ThreadedDecode: one at the end of each of the 72 emit and
// descend handlers, through its successor group's table, and one at the
// entry; the 8 end handlers jump straight to the common exit. Indexing the
// tables by action / 4 (smaller tables) cost 5 %: the shift lands on the
// chain above. The input bound's test costs nothing measurable. A table of
// handler addresses per root index, made from the decode table at each call,
// would save the action byte's load on most steps (about 10 % here), but
// it would dispatch on the index, not on the action byte.
//
// State, all in locals that stay in registers: the window, the lookahead byte,
// the entry offset (page number above, index below), the action byte, next
// fetch, next output.
#include "codec/codec.h"
#include "decoders/decoders.h"
#include "decoders_internal.h"

#if !defined(__GNUC__)
#error "The threaded decoder needs computed goto (labels as values): build with g++ or clang++."
#endif

// The one dispatch: jump to the handler of `action` in group g.
#define DISPATCH(g) goto *dispatch[g][action]

// The index at group g: the 8 bits that start at bit position 7 - g.
#define INDEX(g) ((window >> ((g) + 1)) & 0xff)

// Emit handler for n bits in group g. It fetches when the code runs past the
// current byte (n > g) and continues in group (g - n) mod 8 on the root page.
#define EMIT(g, n)                             \
  emit_##g##_##n : {                           \
    const uint8_t symbol = table[entry + 256]; \
    if ((n) > (g)) DECODER_FETCH();            \
    entry = INDEX(((g) - (n) + 8) & 7);        \
    *out++ = symbol;                           \
    action = table[entry];                     \
    DISPATCH(((g) - (n) + 8) & 7);             \
  }

// Descend handler in group g: 8 bits used, same group, the next page.
#define DESCEND(g)                                  \
  descend_##g : {                                   \
    const uint32_t pageNumber = table[entry + 256]; \
    DECODER_FETCH();                                \
    entry = (pageNumber << 8) | INDEX(g);           \
    action = table[entry];                          \
    DISPATCH(g);                                    \
  }

#define END(g)               \
  end_##g : threshold = (g); \
  goto exit;

#define GROUP(g)                              \
  EMIT(g, 1) EMIT(g, 2) EMIT(g, 3) EMIT(g, 4) \
  EMIT(g, 5) EMIT(g, 6) EMIT(g, 7) EMIT(g, 8) \
  DESCEND(g) END(g)

// Handler addresses of group g, indexed by the action byte itself: the emit
// handlers at 0x00, 0x1c, ... 0xc4, the descend handler at 0xe4. Every other
// byte leads to the group's end handler, so even a table the builder never
// makes cannot send the jump astray.
#define R1(x) x,
#define R2(x) R1(x) R1(x)
#define R4(x) R2(x) R2(x)
#define R8(x) R4(x) R4(x)
#define R16(x) R8(x) R8(x)
#define R27(x) R16(x) R8(x) R2(x) R1(x)
#define R31(x) R16(x) R8(x) R4(x) R2(x) R1(x)
#define GROUP_TABLE(g)                                           \
  {&&emit_##g##_1, R27(&&end_##g) &&emit_##g##_2, R27(&&end_##g) \
   &&emit_##g##_3, R27(&&end_##g) &&emit_##g##_4, R27(&&end_##g) \
   &&emit_##g##_5, R27(&&end_##g) &&emit_##g##_6, R27(&&end_##g) \
   &&emit_##g##_7, R27(&&end_##g) &&emit_##g##_8, R31(&&end_##g) \
   &&descend_##g, R27(&&end_##g)}

namespace trelk {

uint16_t ThreadedDecode(const DecodeTable& decodeTable, const uint8_t* input, uint8_t* output, uint32_t* count,
                        uint32_t /*previousLength*/) {
  const uint8_t* const table = decodeTable.pages.get();
  static const void* const dispatch[8][256] = {GROUP_TABLE(0), GROUP_TABLE(1), GROUP_TABLE(2),
                                               GROUP_TABLE(3), GROUP_TABLE(4), GROUP_TABLE(5),
                                               GROUP_TABLE(6), GROUP_TABLE(7)};
  static_assert(CCodec_EmitAction(8) == 0xc4 && kActionEnd == 0xe0 && kActionDescend == 0xe4,
                "the group tables above place the handlers at these action bytes");

  const uint8_t* const inEnd = input + kDecodeInputArea;
  uint32_t window = (uint32_t(input[0]) << 8) | input[1];
  uint32_t ahead = input[2];
  const uint8_t* in = input + 3; // the byte after `ahead`
  uint8_t* out = output;
  uint32_t entry = window >> 8;  // root page, index = the first byte
  uint32_t action = table[entry];
  unsigned threshold;
  DISPATCH(7);

  GROUP(0)
  GROUP(1)
  GROUP(2)
  GROUP(3)
  GROUP(4)
  GROUP(5)
  GROUP(6)
  GROUP(7)

exit:
  // g >= s: the end code's last bit is in the current byte, so the window's
  // low byte is not part of the chunk.
  if (threshold >= table[entry + 256]) --in;
overrun:
  *count = static_cast<uint32_t>(out - output);
  return static_cast<uint16_t>(in - input);
}

} // namespace trelk
