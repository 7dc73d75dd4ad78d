// SPDX-License-Identifier: MIT
// Shared by the decode-table and decoder tests: random complete code lists,
// chunks packed from them, and one way to run a decoder on a chunk inside
// guarded memory, so that any read or write past an area faults at once.
//
// GuardedArea puts a block flush against an unreadable page (and one before
// it). DecodeHarness keeps a copy of the table, the fast decoder's table, the
// input area and the output area in such blocks: each table ends at its last
// byte, the input area ends `readable` bytes after the chunk's start, the
// output area is exactly kDecodeOutputArea bytes and is filled with a canary
// so that writes past the count show (past the count and the fast decoder's
// kFastOutputScratch bytes, for that one). The blocks are shared, so one
// harness at a time.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "common/cpu_features_testing.h"
#include "support/test_support.h"

namespace trelk_test {

// ---- code lists ----

// The code as a string of '0' and '1', first bit first.
inline std::string CodeBits(const SymbolCode& e) {
  std::string bits;
  for (int k = 0; k < e.length; ++k) bits += (e.code[k / 8] & (0x80 >> (k % 8))) ? '1' : '0';
  return bits;
}

// A complete prefix code over all kSymbolCount symbols, no code longer than
// maxBits (>= 9, or 257 leaves do not fit). It grows a tree from one leaf by
// splitting leaves: with probability chainBias the deepest leaf that may still
// grow (which makes long chains of pages), otherwise any such leaf. Symbols are
// dealt to the leaves at random. The list is in ascending code order, as a
// squish header holds it, unless `shuffled`.
inline std::vector<SymbolCode> RandomCompleteList(uint32_t salt, int maxBits, double chainBias,
                                                  bool shuffled = false) {
  std::mt19937 rng(salt);
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  struct Leaf {
    int length;
    uint64_t bits; // first bit in bit 63
  };
  std::vector<Leaf> leaves{{0, 0}};
  while (leaves.size() < kSymbolCount) {
    std::vector<size_t> growable;
    for (size_t i = 0; i < leaves.size(); ++i)
      if (leaves[i].length < maxBits) growable.push_back(i);
    if (growable.empty()) throw std::logic_error("maxBits too small for 257 symbols");
    size_t pick = growable[rng() % growable.size()];
    if (coin(rng) < chainBias)
      for (size_t i : growable)
        if (leaves[i].length > leaves[pick].length) pick = i;
    const Leaf parent = leaves[pick];
    leaves[pick] = {parent.length + 1, parent.bits};
    leaves.push_back({parent.length + 1, parent.bits | (uint64_t{1} << (63 - parent.length))});
  }
  std::sort(leaves.begin(), leaves.end(), [](const Leaf& a, const Leaf& b) { return a.bits < b.bits; });
  std::vector<uint16_t> symbols(kSymbolCount);
  for (uint16_t s = 0; s < kSymbolCount; ++s) symbols[s] = s;
  std::shuffle(symbols.begin(), symbols.end(), rng);
  std::vector<SymbolCode> list;
  for (size_t i = 0; i < leaves.size(); ++i) {
    SymbolCode e{};
    e.symbol = symbols[i];
    e.length = static_cast<uint8_t>(leaves[i].length);
    for (int b = 0; b < 8; ++b) e.code[b] = static_cast<uint8_t>(leaves[i].bits >> (56 - 8 * b));
    list.push_back(e);
  }
  if (shuffled) std::shuffle(list.begin(), list.end(), rng);
  return list;
}

// The pages beyond the root a list needs, counted here on its own: every
// distinct prefix of 8, 16, 24, ... bits that some longer code continues.
inline uint32_t PrefixPages(const std::vector<SymbolCode>& list) {
  std::set<std::string> prefixes;
  for (const auto& e : list) {
    const std::string bits = CodeBits(e);
    for (size_t k = 8; k < bits.size(); k += 8) prefixes.insert(bits.substr(0, k));
  }
  return static_cast<uint32_t>(prefixes.size());
}

// A caterpillar: symbols[k] gets k zeros and a one, the last one all zeros
// (as long as the one before it). Complete, and each code easy to read.
inline std::vector<SymbolCode> ChainList(const std::vector<uint16_t>& symbols) {
  std::vector<SymbolCode> list;
  for (size_t k = 0; k + 1 < symbols.size(); ++k) list.push_back(Code(symbols[k], std::string(k, '0') + "1"));
  list.push_back(Code(symbols.back(), std::string(symbols.size() - 1, '0')));
  return list;
}

// A complete list that needs exactly `pages` pages beyond the root
// (1..128): 2 * pages codes of 9 bits, in pairs under `pages` root indices,
// and 257 - 2 * pages shorter codes covering the other 256 - pages indices.
inline std::vector<SymbolCode> ListNeedingPages(uint32_t pages) {
  // The cover of each short code (a power of two up to 128 indices): start
  // from the binary digits of the indices to cover, split the largest until
  // there are enough codes.
  std::vector<uint32_t> covers;
  for (uint32_t bit = 128; bit > 0; bit >>= 1)
    if ((256 - pages) & bit) covers.push_back(bit);
  while (covers.size() < 257 - 2 * pages) {
    std::sort(covers.rbegin(), covers.rend());
    if (covers[0] == 1) throw std::logic_error("no such list");
    covers[0] /= 2;
    covers.push_back(covers[0]);
  }
  std::sort(covers.rbegin(), covers.rend());
  std::vector<int> lengths;
  for (uint32_t c : covers) lengths.push_back(8 - std::countr_zero(c));
  lengths.insert(lengths.end(), 2 * pages, 9);
  // Canonical codes: in ascending length, each the one after the last.
  std::vector<SymbolCode> list;
  uint64_t next = 0; // first bit in bit 63
  for (size_t i = 0; i < lengths.size(); ++i) {
    SymbolCode e{};
    e.symbol = static_cast<uint16_t>(i);
    e.length = static_cast<uint8_t>(lengths[i]);
    for (int b = 0; b < 8; ++b) e.code[b] = static_cast<uint8_t>(next >> (56 - 8 * b));
    list.push_back(e);
    next += uint64_t{1} << (64 - lengths[i]);
  }
  return list;
}

// Builds the table for `list` with end symbol 256 and returns a copy of it.
// A build that fails throws BuildFailed with its error.
struct BuildFailed {
  Error error;
};
inline Bytes BuiltTable(const std::vector<SymbolCode>& list) {
  DecodeTable table;
  if (Error e = CCodec_BuildTable(static_cast<uint16_t>(list.size()), kEndSymbol, list.data(), table))
    throw BuildFailed{e};
  return Bytes(table.pages.get(), table.pages.get() + kCCodecTableBytes);
}

// ---- chunks ----

// Byte values to code with a list: mostly those that random bits lead to (the
// short codes, as real data would), some picked evenly among all byte values
// so that the long codes occur too.
class SymbolSource {
 public:
  SymbolSource(const std::vector<SymbolCode>& list, uint32_t salt) : rng_(salt) {
    for (const auto& e : list) {
      byBits_.push_back({SymbolCode_Bits(e), e});
      if (e.symbol != kEndSymbol) bytes_.push_back(e);
    }
    std::sort(byBits_.begin(), byBits_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // One byte value and its code length.
  const SymbolCode& Next() {
    if (rng_() % 20 == 0) return bytes_[rng_() % bytes_.size()];
    for (;;) {
      const uint64_t walk = (uint64_t{rng_()} << 32) | rng_();
      // In a complete code the largest code not above the walk is its prefix.
      auto it = std::upper_bound(byBits_.begin(), byBits_.end(), walk,
                                 [](uint64_t v, const auto& e) { return v < e.first; });
      const SymbolCode& e = std::prev(it)->second;
      if (e.symbol != kEndSymbol) return e;
    }
  }

  // n byte values, then more until the end code would start at bit position
  // `endAt` (0..7; -1: no padding).
  Bytes Take(size_t n, int endAt = -1) {
    Bytes out;
    size_t bits = 0;
    for (size_t i = 0; i < n; ++i) {
      const SymbolCode& e = Next();
      out.push_back(static_cast<uint8_t>(e.symbol));
      bits += e.length;
    }
    for (int tries = 0; endAt >= 0 && bits % 8 != size_t(endAt); ++tries) {
      if (tries == 10000) throw std::logic_error("no code length reaches that bit position");
      const SymbolCode& e = Next();
      out.push_back(static_cast<uint8_t>(e.symbol));
      bits += e.length;
    }
    return out;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::pair<uint64_t, SymbolCode>> byBits_;
  std::vector<SymbolCode> bytes_;
};

// ---- guarded memory and running a decoder ----

class GuardedArea {
 public:
  explicit GuardedArea(size_t size) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t body = (size + page - 1) / page * page;
    mapped_ = body + 2 * page;
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(base);
    if (mprotect(base_, page, PROT_NONE) != 0 || mprotect(base_ + page + body, page, PROT_NONE) != 0)
      throw std::runtime_error("mprotect failed");
    end_ = base_ + page + body;
  }
  ~GuardedArea() { munmap(base_, mapped_); }
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;

  // The last n bytes before the unreadable page (n <= size).
  uint8_t* Last(size_t n) {
    if (n > size_) throw std::logic_error("area too small");
    return end_ - n;
  }

 private:
  size_t size_;
  size_t mapped_;
  uint8_t* base_;
  uint8_t* end_;
};

// ---- the fast decoder's builds ----

// Every build of the fast decoder this processor runs, the best first.
inline std::vector<CpuBuild> CpuBuilds() {
  std::vector<CpuBuild> builds;
  for (CpuBuild b : {CpuBuild::kVector, CpuBuild::kBmi2, CpuBuild::kPlain})
    if (CpuFeatures_Has(b)) builds.push_back(b);
  return builds;
}

inline std::string BuildName(CpuBuild b) {
  return b == CpuBuild::kVector ? "vector" : b == CpuBuild::kBmi2 ? "BMI2" : "plain";
}

// One build for the life of the object, then the best again.
class BuildInUse {
 public:
  explicit BuildInUse(CpuBuild b) { CpuFeatures_Force(b); }
  ~BuildInUse() { CpuFeatures_UseBest(); }
  BuildInUse(const BuildInUse&) = delete;
  BuildInUse& operator=(const BuildInUse&) = delete;
};

struct Decoded {
  Bytes out;
  uint32_t count;
  uint16_t result;
  bool operator==(const Decoded&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Decoded& d) {
  return os << "{count " << d.count << ", result " << d.result << ", " << d.out.size() << " bytes}";
}

// The bytes from a chunk's start that a decoder may read on a chunk the
// encoder wrote: the chunk and the two bytes after it, or the whole input
// area for the fast decoder, whose streams start at guesses.
inline size_t Readable(ChunkDecoder decoder, const Bytes& chunk) {
  return decoder == FastDecode ? kDecodeInputArea : chunk.size() + kDecodeInputSlack;
}

class DecodeHarness {
 public:
  // The DecodeTable borrows the guarded blocks and gives them back before it
  // would release them.
  explicit DecodeHarness(const Bytes& table) {
    table_.pages.reset(TableArea().Last(kCCodecTableBytes));
    table_.fast.reset(FastTableInArea());
    std::memcpy(table_.pages.get(), table.data(), kCCodecTableBytes);
  }
  ~DecodeHarness() {
    (void)table_.pages.release();
    (void)table_.fast.release();
  }
  DecodeHarness(const DecodeHarness&) = delete;
  DecodeHarness& operator=(const DecodeHarness&) = delete;
  uint8_t* mutableTable() { return table_.pages.get(); }

  // Runs `decoder` on `chunk` with `readable` bytes readable from the chunk's
  // start (the chunk, then `tail` bytes) and `previousLength` as its hint;
  // the output area holds `canary` before the call. The fast decoder's table
  // is made from the pages as they stand at each call. Fails the test on a count past the area or a byte
  // written past the count (past the action byte after it, for a stop at an
  // unknown action, which `out` then ends with; past the fast decoder's
  // scratch bytes).
  Decoded Run(ChunkDecoder decoder, const Bytes& chunk, size_t readable = kDecodeInputArea, uint8_t tail = 0,
              uint8_t canary = 0x5a, uint32_t previousLength = 0) {
    readable = std::min<size_t>(readable, kDecodeInputArea);
    uint8_t* input = InputArea().Last(readable);
    std::memset(input, tail, readable);
    std::copy(chunk.begin(), chunk.end(), input);
    uint8_t* output = OutputArea().Last(kDecodeOutputArea);
    std::memset(output, canary, kDecodeOutputArea);
    uint32_t scratch = 0;
    if (decoder == FastDecode) {
      if (Error e = CCodec_BuildFastTable(table_)) throw BuildFailed{e};
      scratch = kFastOutputScratch;
    }
    Decoded d{};
    d.result = decoder(table_, input, output, &d.count, previousLength);
    EXPECT_LE(d.count, kDecodeOutputArea);
    const uint32_t handedBack = d.result == kDecodeUnknownAction ? 1 : 0;
    const uint32_t written = std::min(d.count + handedBack, kDecodeOutputArea);
    d.out.assign(output, output + written);
    EXPECT_TRUE(std::all_of(output + std::min(written + scratch, kDecodeOutputArea), output + kDecodeOutputArea,
                            [canary](uint8_t b) { return b == canary; }))
        << "bytes written past the count " << d.count;
    return d;
  }

  // Runs `decoder` twice with other tail bytes, another canary and another
  // hint; the two calls must agree (no state carried over, the bytes after
  // the chunk and the hint do not matter). Returns the first.
  Decoded RunTwice(ChunkDecoder decoder, const Bytes& chunk, size_t readable, uint32_t previousLength = 0) {
    const Decoded first = Run(decoder, chunk, readable, 0x00, 0x5a, previousLength);
    const Decoded second = Run(decoder, chunk, readable, 0xff, 0xa5, SecondHint(previousLength, chunk));
    EXPECT_EQ(first, second) << "a second call on the same chunk differs";
    return first;
  }

 private:
  // The second run's hint: the chunk's own length when the first had none
  // (the guess a run of equal chunks gives), else none.
  static uint32_t SecondHint(uint32_t previousLength, const Bytes& chunk) {
    return previousLength == 0 ? static_cast<uint32_t>(chunk.size()) : 0;
  }

  DecodeTable table_;

  static GuardedArea& TableArea() {
    static GuardedArea area(kCCodecTableBytes);
    return area;
  }
  static FastTable* FastTableInArea() {
    static GuardedArea area(sizeof(FastTable));
    return reinterpret_cast<FastTable*>(area.Last(sizeof(FastTable)));
  }
  static GuardedArea& InputArea() {
    static GuardedArea area(kDecodeInputArea);
    return area;
  }
  static GuardedArea& OutputArea() {
    static GuardedArea area(kDecodeOutputArea);
    return area;
  }
};

struct NamedDecoder {
  const char* name;
  ChunkDecoder decode;
};
inline constexpr NamedDecoder kDecoders[] = {
    {"portable", CCodec_Decode}, {"threaded", ThreadedDecode}, {"fast", FastDecode}};

} // namespace trelk_test
