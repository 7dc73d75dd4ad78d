// SPDX-License-Identifier: MIT
// What the packer's builds share (pack.cpp: the scalar groups and the
// choice of build; pack_vector.cpp: the AVX-512 packing): the word of bits
// not yet stored, its flush, and the group bound.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "encoder/encoder.h"

namespace trelk::pack {

// The bits not yet stored, at the bottom of `acc`: the last `count` bits,
// first bit highest (the bits above them are stale and never stored).
// Stores the whole bytes among them, as one 8-byte word; afterwards
// count <= 7. REQUIRES: 1 <= count <= 64.
inline void Flush(uint8_t*& at, uint64_t acc, unsigned& count) {
  ByteOrder_Store64BE(at, acc << (64 - count));
  at += count >> 3;
  count &= 7;
}

constexpr unsigned kGroupMaxBits = 64 - 7; // what a flush leaves, and a group, fit 64 bits
static_assert(kPackerMaxCodeBits + 7 <= 64, "one code after a flush fits the word");

#if defined(__x86_64__)
// The vector packing (pack_vector.cpp), for a processor that runs
// CpuBuild::kVector: a block's code table in the byte form it looks codes up
// in, made once a block.
constexpr unsigned kVecPackBytes = 64; // the bytes of one run
struct VectorTables {
  alignas(64) uint8_t length[256], low[256], high[256]; // length, code bits 0-7 and 8-15
};
void VectorTables_Make(const uint8_t (&lengths)[256], const uint64_t (&codes)[256], VectorTables& tables);

// Packs whole runs of kVecPackBytes bytes from `in` (n bytes) while they suit the
// vector packing: codes of 1 to 16 bits, no four of them past
// kGroupMaxBits. `pairs`: eight codes a flush where they fit (short codes,
// which the block's sample tells). Returns the bytes done, a multiple of kVecPackBytes
// (acc, count and at as the scalar groups keep them).
uint32_t PackVector(const VectorTables& tables, bool pairs, const uint8_t* in, uint32_t n, uint8_t*& at, uint64_t& acc,
                    unsigned& count);
#endif

} // namespace trelk::pack
