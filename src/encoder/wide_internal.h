// SPDX-License-Identifier: MIT
// Unsigned 128-bit numbers for the fit's sums of weighted code lengths (a
// length times a count of up to 2^64 overflows 64 bits), in two 64-bit
// halves, so that a compiler without unsigned __int128 (32-bit machines)
// builds the fit too. Every operation wraps modulo 2^128 exactly as unsigned
// __int128 does, so the fit finds the same code with either.
#pragma once

#include <compare>
#include <cstdint>

namespace trelk {

struct Wide128 {
  uint64_t hi = 0;
  uint64_t lo = 0;

  constexpr Wide128() = default;
  constexpr Wide128(uint64_t v) : lo(v) {} // NOLINT: widens like an integer
  constexpr Wide128(uint64_t high, uint64_t low) : hi(high), lo(low) {}

  friend constexpr bool operator==(Wide128 a, Wide128 b) = default;
  friend constexpr std::strong_ordering operator<=>(Wide128 a, Wide128 b) {
    return a.hi != b.hi ? a.hi <=> b.hi : a.lo <=> b.lo;
  }
  friend constexpr Wide128 operator~(Wide128 a) { return {~a.hi, ~a.lo}; }
  friend constexpr Wide128 operator+(Wide128 a, Wide128 b) {
    const uint64_t lo = a.lo + b.lo;
    return {a.hi + b.hi + (lo < a.lo ? 1 : 0), lo};
  }
  friend constexpr Wide128 operator-(Wide128 a, Wide128 b) {
    return {a.hi - b.hi - (a.lo < b.lo ? 1 : 0), a.lo - b.lo};
  }
  // The low 128 bits of the product: the full 64 x 64 product of the low
  // halves from 32-bit pieces, plus the cross terms, which only reach the
  // high half.
  friend constexpr Wide128 operator*(Wide128 a, Wide128 b) {
    const uint64_t a0 = a.lo & 0xffffffffu, a1 = a.lo >> 32;
    const uint64_t b0 = b.lo & 0xffffffffu, b1 = b.lo >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
    const uint64_t lo = (mid << 32) | (p00 & 0xffffffffu);
    const uint64_t hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32) + a.hi * b.lo + a.lo * b.hi;
    return {hi, lo};
  }
  // REQUIRES: 0 <= n < 128.
  friend constexpr Wide128 operator<<(Wide128 a, unsigned n) {
    if (n == 0) return a;
    if (n >= 64) return {a.lo << (n - 64), 0};
    return {(a.hi << n) | (a.lo >> (64 - n)), a.lo << n};
  }
  constexpr Wide128& operator+=(Wide128 b) { return *this = *this + b; }
};

} // namespace trelk
