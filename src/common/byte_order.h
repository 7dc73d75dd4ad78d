// SPDX-License-Identifier: MIT
// Loads and stores of 64-bit words whose byte order is the format's, not the
// machine's: packed bits are read and written first byte highest (big-endian),
// fast-table entries are written first symbol in the lowest byte
// (little-endian). The memcpy is one unaligned load or store; the swap is
// there only on a machine of the other order, so both are one instruction on
// x86-64 and the same bytes on s390x.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace trelk {

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "a machine of mixed byte order");

constexpr uint64_t ByteOrder_Swap64(uint64_t v) { return __builtin_bswap64(v); }

inline uint64_t ByteOrder_Load64BE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = ByteOrder_Swap64(v);
  return v;
}

inline void ByteOrder_Store64BE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = ByteOrder_Swap64(v);
  std::memcpy(p, &v, sizeof v);
}

inline void ByteOrder_Store64LE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = ByteOrder_Swap64(v);
  std::memcpy(p, &v, sizeof v);
}

} // namespace trelk
