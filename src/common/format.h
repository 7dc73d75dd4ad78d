// SPDX-License-Identifier: MIT
// The numbers and the one record that every part of trelk shares: the
// 257-symbol alphabet, the chunk limits and `SymbolCode`, the entry of a
// symbol/code list. docs/format.md describes the squish file built on them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace trelk {

inline constexpr uint16_t kSymbolCount = 257; // byte values 0..255 and the end symbol
inline constexpr uint16_t kEndSymbol = 256;   // ends every chunk; never emitted

// A chunk packs the codes of at most one block of source bytes and the end
// code, and is never longer than kChunkMaxBytes (the encoder ends a chunk
// early rather than pass it), so one read of that many bytes from a chunk's
// start always holds the whole chunk.
inline constexpr uint32_t kBlockBytes = 16384;
inline constexpr uint32_t kChunkMaxBytes = 24576;

// How many blocks, so how many chunks, a source of `size` bytes gives: an
// empty source is one empty block, and a size that is a multiple of
// kBlockBytes ends with a full block, with no empty one after it.
constexpr uint64_t Format_BlockCount(uint64_t size) { return size == 0 ? 1 : (size - 1) / kBlockBytes + 1; }

// The blocks of a source held in memory, in that order and as the encoding
// pass reads them from a file:
//   for (std::span<const uint8_t> block : Format_Blocks(source)) ...
class Format_Blocks {
public:
  explicit Format_Blocks(std::span<const uint8_t> source) : source_(source) {}

  class Iterator {
  public:
    Iterator(std::span<const uint8_t> source, size_t at) : source_(source), at_(at) {}
    std::span<const uint8_t> operator*() const {
      return source_.subspan(at_, std::min<size_t>(kBlockBytes, source_.size() - at_));
    }
    Iterator& operator++() {
      at_ += kBlockBytes;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

  private:
    std::span<const uint8_t> source_;
    size_t at_; // offset of the block; past the end only for end()
  };

  Iterator begin() const { return {source_, 0}; }
  Iterator end() const { return {source_, static_cast<size_t>(Format_BlockCount(source_.size())) * kBlockBytes}; }

private:
  std::span<const uint8_t> source_;
};

// Longest code the packer can write (it reads at most 8 code bytes for a code
// that starts anywhere in a byte) and the room one entry has.
inline constexpr uint8_t kPackerMaxCodeBits = 56;
inline constexpr uint8_t kMaxCodeBits = 64;

// One symbol's code. Bit k of the code (k = 0 at the root) is in byte k / 8
// under the mask 0x80 >> (k % 8); every bit from `length` on is 0. The table
// builder and the packer rely on those zero bits.
struct SymbolCode {
  uint8_t length;   // code length in bits
  uint16_t symbol;  // 0..255, or kEndSymbol
  uint8_t code[8];  // the code's bits, most significant first

  // Field by field: the byte of padding after `length` holds anything.
  bool operator==(const SymbolCode&) const = default;
};

// The code's bits as one number, first bit in bit 63.
inline uint64_t SymbolCode_Bits(const SymbolCode& e) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | e.code[i];
  return v;
}

// A symbol/code list and its code index. The encoder makes one from its tree;
// the decoder reads one from a squish file's header (the index is the
// encoder's: from a byte value to its entry, one indexed load per byte).
inline constexpr uint16_t kNoEntry = 0xffff;
struct CodeList {
  uint16_t count = 0;               // entries in use
  SymbolCode entries[kSymbolCount]; // in ascending code order
  uint16_t index[256];              // entry of each byte value, or kNoEntry
};

} // namespace trelk
