// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/platform.h"
#include "codec/codec.h"
#include "encoder/encoder.h"
#include "encoder/fit_code_internal.h"
#include "encoder/wide_internal.h"

namespace trelk {

bool FitCode_Fits(const SymbolCode* list, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (list[i].length > kPackerMaxCodeBits) return false;
  return CCodec_PagesNeeded(count, list) <= kCCodecMaxExtraPages;
}

// How a list that does not fit is replaced.
//
// For a complete prefix code the table's needs follow from the code lengths
// alone: the 8k-bit prefixes that a longer code extends are exactly the nodes
// at depth 8k of the code tree that are neither a code nor below one, so the
// pages are the sum, over k >= 1, of the open nodes at depth 8k. The new code
// is therefore chosen as a set of lengths; the codes themselves are then
// assigned canonically (by length, then symbol), which gives a list in
// ascending code order.
//
// The lengths come from a dynamic program over the code tree, one depth at a
// time. The symbols are taken heaviest first and get non-decreasing lengths
// (any other assignment of the same lengths costs at least as much). A state
// is (j, m): the first j symbols placed, m open nodes at the current depth d.
// At depth d the program may make an open node the leaf of symbol j (j + 1,
// m - 1), or take every open node one level down (j, 2m), where each symbol
// not yet placed pays one more bit. The depth stops at kPackerMaxCodeBits, so
// the packer's limit holds by construction, and m never exceeds the symbols
// still to place, since each open node needs at least one.
//
// The bits minimised are those of the squish file: each symbol's count times
// its length, the end symbol counted once per chunk, plus the header's three
// characters (" %02x") per code byte, so symbols that never occur take codes
// of as few bytes as the table allows.
//
// The page limit is a budget, handled by Lagrangian relaxation: a step down
// from depth 8k also charges lambda for each open node there (a page), and
// the program minimises bits + lambda * pages, ties going to fewer pages.
// lambda 0 gives the cheapest code within the length limit; if that needs too
// many pages, a walk along the lower convex hull of (pages, bits) finds the
// two neighbouring hull codes on either side of the limit (each new lambda is
// the slope between the current pair) and keeps the one within it. A huge
// lambda gives the fewest pages possible, which is 1 for 257 symbols, so the
// walk always has a code that fits. A code off the hull can in principle be
// cheaper; tools/fit_report.cpp compares the result with an exhaustive search.
namespace {

// Sizes and indices of the program's tables: all counts, so unsigned.
constexpr size_t kN = kSymbolCount;
constexpr size_t kMaxDepth = kPackerMaxCodeBits;
constexpr size_t kRow = kN + 1; // m runs 0..kN
constexpr size_t kCells = (kN + 1) * kRow;

// Wide: unsigned __int128 or Wide128 (wide_internal.h), which give the same
// values.
template <class Wide>
struct Problem {
  uint16_t order[kN];  // symbols, heaviest first (equal weights: ascending symbol)
  uint64_t weight[kN]; // weight[j]: of order[j]
  Wide rest[kN + 1];   // rest[j]: weight[j..] summed
  Wide codeByteBits;   // what one code byte in the header costs
};

template <class Wide>
struct Solution {
  Wide bits; // code bits plus header code-byte bits
  uint32_t pages;
  uint8_t length[kN]; // by symbol
};

// lambda = num / den, kept as a fraction so the hull's slopes are exact; the
// program then minimises den * bits + num * pages. With bits below 2^71 and
// pages below 2^11 that stays far inside 128 bits.
template <class Wide>
struct Lambda {
  Wide num;
  Wide den;
};

template <class Wide>
class LengthSolver {
 public:
  static constexpr Wide kUnreached = ~Wide(0);

  explicit LengthSolver(const Problem<Wide>& p) : p_(p) {}

  // The search's tables. Fails with kFitMemory.
  Error Make() {
    if (Error e = value_.Make(kCells, ErrorKind::kFitMemory)) return e;
    if (Error e = pages_.Make(kCells, ErrorKind::kFitMemory)) return e;
    if (Error e = next_.Make(kCells, ErrorKind::kFitMemory)) return e;
    if (Error e = nextPages_.Make(kCells, ErrorKind::kFitMemory)) return e;
    return leaf_.Make((kMaxDepth + 1) * kCells, ErrorKind::kFitMemory);
  }

  Solution<Wide> Solve(Lambda<Wide> lambda) {
    std::fill(next_.begin(), next_.end(), kUnreached);
    // The step from depth 0 to 1: every symbol pays one bit and its first code byte.
    next_[At(0, 2)] = lambda.den * (p_.rest[0] + p_.codeByteBits * kN);
    nextPages_[At(0, 2)] = 0;

    Wide bestValue = kUnreached;
    uint32_t bestPages = 0;
    size_t bestDepth = 0;
    for (size_t d = 1; d <= kMaxDepth; ++d) {
      value_.Swap(next_);
      pages_.Swap(nextPages_);
      uint8_t* leaf = &leaf_[d * kCells];
      std::memset(leaf, 0, kCells);
      // Leaves at depth d: (j, m) -> (j + 1, m - 1), in ascending j so a
      // state's value is final before it is extended. Values and pages only
      // grow, so a state no better than the best finished code is dropped.
      for (size_t j = 0; j < kN; ++j) {
        for (size_t m = 1; m <= kN - j; ++m) {
          const size_t from = At(j, m);
          if (!Better(value_[from], pages_[from], bestValue, bestPages)) continue;
          const size_t to = At(j + 1, m - 1);
          if (Better(value_[from], pages_[from], value_[to], pages_[to])) {
            value_[to] = value_[from];
            pages_[to] = pages_[from];
            leaf[to] = 1;
          }
        }
      }
      const size_t done = At(kN, 0);
      if (Better(value_[done], pages_[done], bestValue, bestPages)) {
        bestValue = value_[done];
        bestPages = pages_[done];
        bestDepth = d;
      }
      if (d == kMaxDepth) break;
      // One level down: (j, m) -> (j, 2m). Only the step from a multiple of
      // 8 starts a new code byte and turns the open nodes into pages.
      std::fill(next_.begin(), next_.end(), kUnreached);
      const bool pageDepth = d % 8 == 0;
      bool any = false;
      for (size_t j = 0; j < kN; ++j) {
        const Wide step = lambda.den * (p_.rest[j] + (pageDepth ? p_.codeByteBits * (kN - j) : 0));
        for (size_t m = 1; 2 * m <= kN - j; ++m) {
          const size_t from = At(j, m);
          if (!Better(value_[from], pages_[from], bestValue, bestPages)) continue;
          Wide v = value_[from] + step;
          uint32_t pages = pages_[from];
          if (pageDepth) {
            v += lambda.num * m;
            pages += static_cast<uint32_t>(m);
          }
          next_[At(j, 2 * m)] = v;
          nextPages_[At(j, 2 * m)] = pages;
          any = true;
        }
      }
      if (!any) break;
    }

    Solution<Wide> s;
    s.pages = bestPages;
    s.bits = 0;
    // Back from the finished state: a leaf step gives symbol j - 1 depth d.
    size_t d = bestDepth, j = kN, m = 0;
    while (j > 0) {
      if (leaf_[d * kCells + At(j, m)]) {
        s.length[p_.order[j - 1]] = static_cast<uint8_t>(d);
        s.bits += Wide(p_.weight[j - 1]) * d + p_.codeByteBits * ((d + 7) / 8);
        --j;
        ++m;
      } else {
        --d;
        m /= 2;
      }
    }
    return s;
  }

 private:
  static size_t At(size_t j, size_t m) { return j * kRow + m; }
  static bool Better(Wide v, uint32_t pages, Wide bestV, uint32_t bestPages) {
    return v < bestV || (v == bestV && pages < bestPages);
  }

  const Problem<Wide>& p_;
  Platform_Array<Wide> value_;
  Platform_Array<uint32_t> pages_;
  Platform_Array<Wide> next_;
  Platform_Array<uint32_t> nextPages_;
  Platform_Array<uint8_t> leaf_; // per depth and state: reached by a leaf step
};

template <class Wide>
Problem<Wide> MakeProblem(const FrequencyCounts& counts, uint32_t codeByteBits) {
  Problem<Wide> p;
  p.codeByteBits = codeByteBits;
  uint64_t weight[kN];
  uint64_t total = 0;
  for (int s = 0; s < 256; ++s) {
    weight[s] = counts[s];
    total += counts[s];
  }
  // The end symbol ends every chunk; an empty source still has one.
  weight[kEndSymbol] = Format_BlockCount(total);
  for (size_t s = 0; s < kN; ++s) p.order[s] = static_cast<uint16_t>(s);
  std::stable_sort(p.order, p.order + kN, [&](uint16_t a, uint16_t b) { return weight[a] > weight[b]; });
  p.rest[kN] = 0;
  for (size_t j = kN; j-- > 0;) {
    p.weight[j] = weight[p.order[j]];
    p.rest[j] = p.rest[j + 1] + p.weight[j];
  }
  return p;
}

// Sets `best` to the cheapest lengths that fit. Fails with kFitMemory when
// the search's tables cannot be had.
template <class Wide>
Error FitLengths(const FrequencyCounts& counts, uint32_t codeByteBits, Solution<Wide>& best) {
  const Problem<Wide> problem = MakeProblem<Wide>(counts, codeByteBits);
  LengthSolver<Wide> solver(problem);
  if (Error e = solver.Make()) return e;
  Solution<Wide> over = solver.Solve({0, 1});
  if (over.pages <= kCCodecMaxExtraPages) {
    best = over;
    return {};
  }
  Solution<Wide> within = solver.Solve({Wide(1) << 80, 1});
  // `over` needs too many pages, `within` fits; both are on the hull. The
  // slope between them is the lambda at which both cost the same; a code
  // cheaper at that lambda lies between them on the hull and replaces one.
  for (;;) {
    const Lambda<Wide> slope{within.bits - over.bits, over.pages - within.pages};
    const Solution<Wide> next = solver.Solve(slope);
    const Wide line = slope.den * over.bits + slope.num * over.pages;
    if (slope.den * next.bits + slope.num * next.pages >= line) {
      best = within;
      return {};
    }
    if (next.pages <= kCCodecMaxExtraPages) within = next;
    else over = next;
  }
}

} // namespace

// The fit's arithmetic: unsigned __int128 where the compiler has it, else
// the two halves of Wide128, which give the same code.
#if defined(__SIZEOF_INT128__) && !TRELK_FORCE_FALLBACKS
using FitWide = unsigned __int128;
#else
using FitWide = Wide128;
#endif

// Running out of memory for the search's tables is the one way a fit
// fails, and it comes back as kFitMemory.
template <class Wide>
static Error TryFitLengths(const FrequencyCounts& counts, uint32_t codeByteBits, uint8_t* lengths,
                           uint32_t& pages) {
  Solution<Wide> s;
  if (Error e = FitLengths<Wide>(counts, codeByteBits, s)) return e;
  std::copy(s.length, s.length + kN, lengths);
  pages = s.pages;
  return {};
}

Error FitCode_Lengths(const FrequencyCounts& counts, uint32_t headerBitsPerCodeByte, uint8_t* lengths,
                      uint32_t& pages) {
  return TryFitLengths<FitWide>(counts, headerBitsPerCodeByte, lengths, pages);
}

Error FitCode_LengthsPortable(const FrequencyCounts& counts, uint32_t headerBitsPerCodeByte, uint8_t* lengths,
                              uint32_t& pages) {
  return TryFitLengths<Wide128>(counts, headerBitsPerCodeByte, lengths, pages);
}

Error FitCode_Fit(const FrequencyCounts& counts, CodeList& list) {
  if (FitCode_Fits(list.entries, list.count)) return {};
  uint8_t length[kN];
  uint32_t pages = 0;
  if (Error e = FitCode_Lengths(counts, kFitHeaderBitsPerCodeByte, length, pages)) return e;

  // Canonical codes: by length, then symbol; each code is the previous one
  // plus one at the previous length, kept left-aligned in 64 bits.
  uint16_t order[kN];
  for (size_t i = 0; i < kN; ++i) order[i] = static_cast<uint16_t>(i);
  std::sort(order, order + kN, [&](uint16_t a, uint16_t b) {
    return length[a] != length[b] ? length[a] < length[b] : a < b;
  });
  uint64_t code = 0;
  for (size_t i = 0; i < kN; ++i) {
    SymbolCode& e = list.entries[i];
    e.length = length[order[i]];
    e.symbol = order[i];
    for (int b = 0; b < 8; ++b) e.code[b] = static_cast<uint8_t>(code >> (56 - 8 * b));
    code += uint64_t{1} << (64 - e.length);
  }
  list.count = kSymbolCount;
  CodeList_Index(list);
  return {};
}

} // namespace trelk
