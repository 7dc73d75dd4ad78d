// SPDX-License-Identifier: MIT
// The two decoders of one chunk, called the same way, giving the same bytes
// (a third, the fast decoder, comes at the end of this header):
//   CCodec_Decode   the portable decoder (`ok D`, `ok Dt`): eight blocks of
//                   code, one per bit position, each a switch on the action;
//   ThreadedDecode  the threaded decoder (`ok d`, `ok dt`): 80 handlers, one
//                   per (bit position, action), each jumping straight into
//                   the next through a table of handler addresses.
// Both read the decode table of codec.h and walk one chunk from its
// first byte at bit position 0 on the root page. They keep a 16-bit bit window
// (current byte above, the next below) and one byte of lookahead: the byte
// after the window is fetched one step early, so a step that moves the window
// on does not wait for memory.
//
// Call interface (the same for all three, ChunkDecoder):
//   table   the decode table, read only: its pages (the fast decoder: its
//           fast table)
//   input   the chunk's first byte: the start of an input area
//   output  the start of an output area; one byte per emitted symbol
//   count   receives the number of bytes written
//   previousLength  the byte length of the previous chunk of the same run,
//           0 when there is none: a hint only, which the fast decoder uses to
//           place its streams and the other two ignore; any value gives the
//           same bytes, count and result
//   result  the chunk's length in bytes plus one
// Every call is independent of the ones before it.
//
// Bounds. A chunk never says how long it is, and a damaged one need not hold
// an end code, so the decoders bound themselves by the areas' sizes:
//   - a byte is fetched only below input + kDecodeInputArea; the one test
//     sits in the steps that move the window on (at most one per step). A
//     fetch that would pass stops the call with result kDecodeInputArea,
//     which exceeds every chunk (result - 1 > kChunkMaxBytes), so the decode
//     run reports the chunk as damaged.
//   - every step uses at least one bit of the window and at most 8 steps
//     pass between two fetches, so at most 8 bytes are emitted per byte that
//     enters the window: kDecodeOutputArea covers the most output any input
//     area can give.
//   - a chunk the encoder wrote (at most kChunkMaxBytes bytes, ending with the
//     end code) fetches at most the two bytes after its last byte (window low
//     half and lookahead), so the bound never cuts one short.
// The portable decoder also stops after kPortableSymbolLimit symbols, as its
// form always has; the threaded decoder has no symbol limit. Apart from that
// limit, and action bytes no built table holds (the portable decoder returns
// kDecodeUnknownAction; the threaded one stops as at an end action), the two
// agree on every chunk. Neither prints, allocates or keeps state: two threads
// may decode at once.
#pragma once

#include <cstdint>

#include "codec/codec.h"
#include "common/format.h"

namespace trelk {

inline constexpr uint32_t kDecodeInputSlack = 2;  // window low half + lookahead byte
inline constexpr uint32_t kDecodeInputArea = kChunkMaxBytes + kDecodeInputSlack;
inline constexpr uint32_t kDecodeOutputArea = 8 * kDecodeInputArea;
inline constexpr int16_t kPortableSymbolLimit = 32767;

static_assert(kDecodeInputArea - 1 > kChunkMaxBytes,
              "a stop at the input bound must read as a damaged chunk");
static_assert(kDecodeInputArea < 65535, "the result must fit its 16 bits");
static_assert(kDecodeOutputArea >= 8 * kDecodeInputArea, "8 symbols per fetched byte at most");
static_assert(kDecodeOutputArea >= uint32_t(kPortableSymbolLimit), "the symbol limit fits too");

// Result of the portable decoder at an action byte that no built table holds
// (only a table made by hand has one): 0, which no chunk gives. `*count`
// holds the symbols emitted before it, and output[*count] the action byte.
inline constexpr uint16_t kDecodeUnknownAction = 0;
static_assert(kDecodeOutputArea > uint32_t(kPortableSymbolLimit), "room for the action byte after the symbols");

// REQUIRES: CCodec_BuildTable filled `table.pages` (or a test made them by
// hand); `input` has kDecodeInputArea readable bytes; `output` has
// kDecodeOutputArea writable.
uint16_t CCodec_Decode(const DecodeTable& table, const uint8_t* input, uint8_t* output, uint32_t* count,
                       uint32_t previousLength);

// REQUIRES: as for CCodec_Decode.
uint16_t ThreadedDecode(const DecodeTable& table, const uint8_t* input, uint8_t* output, uint32_t* count,
                        uint32_t previousLength);

// The fast decoder (`FastDecode`): 64-bit bit buffers and its own table of
// lookups, each giving every code that ends inside the next 12 bits, in four
// lanes over one chunk (lanes 1-3 start at the quarter points of
// previousLength, else of a full chunk of the table's codes, and are checked
// before their symbols count); the rest one code at a time through the
// decode table's pages (decoders/fast.cpp). On a processor with AVX-512 (F,
// BW, VL, VBMI, VBMI2, CD) a vector build (decoders/fast_vector.cpp) takes
// 48 lanes instead, for the tables they pay on; it is chosen once, as the
// BMI2 build is (common/cpu_features.h). Same call interface, same bytes,
// count and result as ThreadedDecode on every chunk and every
// previousLength, also where the input bound stops it. Its bounds:
//   - it reads only inside the input area, but any of it, also on a chunk
//     the encoder wrote: its lanes start at guessed bits, which may lie
//     past the chunk's end;
//   - it writes only inside the output area, but a word-wide write puts
//     several symbols at once, so the kFastOutputScratch bytes after the
//     count may have changed as well. Its word-wide writes stop well before
//     the input bound, so they end before the end of the output area;
//     lanes 1-3 write into the decoder's own scratch (on its stack, about
//     27 KB; the vector build's 48 lanes about 77 KB).
// The caller's areas stay kDecodeInputArea and kDecodeOutputArea bytes.
inline constexpr uint32_t kFastOutputScratch = 8;
static_assert(8 * (kDecodeInputArea - 2) + kFastOutputScratch <= kDecodeOutputArea,
              "a symbol per bit before the bound, and a word written past the last");

// REQUIRES: CCodec_BuildFastTable made `table.fast` from the pages
// (table.fastReady); `input` and `output` as for CCodec_Decode.
uint16_t FastDecode(const DecodeTable& table, const uint8_t* input, uint8_t* output, uint32_t* count,
                    uint32_t previousLength);

using ChunkDecoder = uint16_t (*)(const DecodeTable& table, const uint8_t* input, uint8_t* output,
                                  uint32_t* count, uint32_t previousLength);

} // namespace trelk
