// SPDX-License-Identifier: MIT
// The reference row of the benchmark: the decode table walked by the
// plainest loop that can use it. Not one of trelk's decoders; it shows what
// the table allows when nothing but the loop stands between it and the bits.
// One loop, one step per table read: top up a 64-bit bit buffer, take its
// top 8 bits as the index, and turn the action byte into a bit count through
// a 256-byte table (emit: 1..8; anything else: 0, then descend or stop).
// No blocks per bit position, no handlers: the bit count is data, so each
// step waits for the previous one's table reads.
#pragma once

#include <cstdint>

#include "decoders/decoders.h"

namespace trelk_bench {

using namespace trelk;

// Every step starts at most at byte kChunkMaxBytes of the chunk (a later one
// stops the walk as a damaged chunk); the buffer then holds at most 63 bits
// past that byte's start, and the top-up reads 8 bytes from the first byte
// not yet held: at most byte kChunkMaxBytes + 8 + 7.
inline constexpr uint32_t kReferenceInputArea = kChunkMaxBytes + 16;
// At least one bit per emitted byte, and the walk stops before bit
// 8 * (kChunkMaxBytes + 1): the decoders' output area is enough.
static_assert(kDecodeOutputArea >= 8 * (kChunkMaxBytes + 1));

// REQUIRES: `table` built by CCodec_BuildTable; `input` has
// kReferenceInputArea readable bytes; `output` has kDecodeOutputArea
// writable. Called and answering like CCodec_Decode (decoders.h): returns
// the chunk's length plus one and stores the bytes written in `count`; a walk
// that passes byte kChunkMaxBytes returns kDecodeInputArea, as the decoders
// do at their input bound. An action byte no built table holds stops it as
// an end action does.
uint16_t ReferenceWalk(const uint8_t* table, const uint8_t* input, uint8_t* output, uint32_t* count);

} // namespace trelk_bench
