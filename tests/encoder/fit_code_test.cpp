// SPDX-License-Identifier: MIT
// Fitting the encoder's list to the decode table: lists that fit stay exactly
// as the tree made them; lists that do not (one byte value, one value over
// many rare ones, trees deeper than the packer's 56 bits) are replaced by a
// complete prefix code in ascending code order that fits, and every such
// squish file decodes through both decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/fit_code_internal.h"
#include "encoder/wide_internal.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

constexpr size_t kMiB = 1 << 20;

struct Counts {
  uint64_t c[kSymbolCount] = {};
};

Counts CountsOf(const Bytes& source) {
  Counts counts;
  for (uint8_t b : source) ++counts.c[b];
  return counts;
}

// The list as the tree walk makes it, before any fitting.
CodeList TreeList(const Counts& counts) { return MakeCodeList(trelk_test::TreeList(counts.c)); }

int Longest(const SymbolCode* list) {
  int longest = 0;
  for (int i = 0; i < kSymbolCount; ++i) longest = std::max<int>(longest, list[i].length);
  return longest;
}

// `n` bytes of `value` with `rare` other values once each, spread out.
Bytes OneValue(size_t n, uint8_t value, size_t rare) {
  Bytes bytes(n, value);
  for (size_t i = 0; i < rare; ++i) bytes[(i + 1) * n / (rare + 1)] = static_cast<uint8_t>(value + 1 + i);
  return bytes;
}

// Zeros with `n` random bytes in the middle: every value matters, so the
// page budget (not zero counts) decides the fitted code.
Bytes ZerosAndRandom(size_t size, size_t n, uint32_t salt) {
  Bytes bytes(size, 0);
  const Bytes noise = RandomBytes(n, salt);
  std::copy(noise.begin(), noise.end(), bytes.begin() + static_cast<long>(size / 4));
  return bytes;
}

// The counts of FibonacciCounts(n) (test_support.h).
Counts Fibonacci(int n) {
  Counts counts;
  const std::vector<uint64_t> f = FibonacciCounts(n);
  std::copy(f.begin(), f.end(), counts.c);
  return counts;
}

// Every property a replacement list must have.
void CheckFittedList(const CodeList& codes) {
  const SymbolCode* list = codes.entries;
  ASSERT_EQ(codes.count, kSymbolCount);
  ASSERT_TRUE(FitCode_Fits(list, kSymbolCount));
  EXPECT_TRUE(CodeListIO_IsPrefixFree(list, kSymbolCount));
  std::vector<bool> seen(kSymbolCount, false);
  Wide128 kraft = 0; // in units of 2^-64: exactly 2^64 when complete
  for (int i = 0; i < kSymbolCount; ++i) {
    const SymbolCode& e = list[i];
    SCOPED_TRACE("entry " + std::to_string(i));
    ASSERT_LE(e.symbol, kEndSymbol);
    EXPECT_FALSE(seen[e.symbol]) << "symbol " << e.symbol << " twice";
    seen[e.symbol] = true;
    ASSERT_GE(e.length, 1);
    ASSERT_LE(e.length, kPackerMaxCodeBits);
    EXPECT_EQ(SymbolCode_Bits(e) << e.length, 0u) << "bits set after the code";
    if (i > 0) {
      EXPECT_LT(SymbolCode_Bits(list[i - 1]), SymbolCode_Bits(e)) << "not in ascending code order";
    }
    kraft += Wide128(1) << (64 - e.length);
    if (e.symbol < 256) {
      EXPECT_EQ(HuffTree_FindCode(codes, e.symbol), &e) << "code index";
    }
  }
  EXPECT_TRUE(kraft == Wide128(1) << 64) << "not a complete code";
  EXPECT_EQ(HuffTree_FindCode(codes, kEndSymbol)->symbol, kEndSymbol);
}

struct FitCase {
  std::string name;
  Counts counts;
  int longestAbove = 0; // > 0: the tree's list is deeper than this
  int valueBits = 0;    // > 0: the code length byte value 0 must get
};

std::vector<FitCase> CasesThatDoNotFit() {
  std::vector<FitCase> cases;
  cases.push_back({"one value, 1 byte", CountsOf(OneValue(1, 0, 0))});
  cases.push_back({"one value, 1000 bytes", CountsOf(OneValue(1000, 0, 0))});
  // A 1-bit code for the value is possible within the page limit.
  cases.push_back({"one value, 1 MiB", CountsOf(OneValue(kMiB, 0, 0)), 0, 1});
  cases.push_back({"one value, 1 MiB, every other value once", CountsOf(OneValue(kMiB, 0, 255)), 0, 1});
  cases.push_back({"1 MiB zeros, 32 KiB random", CountsOf(ZerosAndRandom(kMiB, 32768, 5)), 0, 1});
  {
    // One value over 255 others of nearly equal counts: the tree needs 127
    // pages, one too many.
    Counts counts;
    std::mt19937 rng(1);
    counts.c[0] = kMiB;
    for (int b = 1; b < 256; ++b) counts.c[b] = 100 + rng() % 20;
    cases.push_back({"one value over 255 near-equal counts", counts, 0, 1});
  }
  cases.push_back({"fibonacci counts, 60 values", Fibonacci(60), kPackerMaxCodeBits});
  // The largest such table whose total stays below 2^64.
  cases.push_back({"fibonacci counts, 91 values", Fibonacci(91), kPackerMaxCodeBits});
  {
    // Halving counts (2^62 down to 2): the tree is a chain, one leaf a level.
    Counts counts;
    for (int b = 0; b < 62; ++b) counts.c[b] = uint64_t{1} << (62 - b);
    cases.push_back({"halving counts", counts, kPackerMaxCodeBits});
  }
  return cases;
}

} // namespace

TEST(FitCode, ListsThatDoNotFitAreReplacedByACompleteOrderedCodeThatFits) {
  for (const FitCase& c : CasesThatDoNotFit()) {
    SCOPED_TRACE(c.name);
    CodeList list = TreeList(c.counts);
    ASSERT_FALSE(FitCode_Fits(list.entries, kSymbolCount)) << "the case does not test the fit";
    if (c.longestAbove > 0) {
      ASSERT_GT(Longest(list.entries), c.longestAbove);
    }

    FrequencyCounts counts;
    std::copy(c.counts.c, c.counts.c + kSymbolCount, counts);
    ASSERT_FALSE(FitCode_Fit(counts, list));
    CheckFittedList(list);
    if (c.valueBits > 0) {
      EXPECT_EQ(HuffTree_FindCode(list, 0)->length, c.valueBits);
    }

    // The shared helper (tree, walk, fit) gives the same list.
    const std::vector<SymbolCode> helper = EncoderList(c.counts.c);
    ASSERT_EQ(helper.size(), kSymbolCount);
    EXPECT_TRUE(std::equal(helper.begin(), helper.end(), list.entries));
  }
}

TEST(FitCode, ListsThatFitAreLeftByteForByte) {
  struct Source {
    std::string name;
    Bytes bytes;
    uint32_t pages = 0; // > 0: the pages the tree's list needs
  };
  std::vector<Source> sources;
  for (const auto& path : CorpusFiles()) sources.push_back({path, ReadFile(path)});
  sources.push_back({"empty", {}});
  sources.push_back({"random", RandomBytes(100000, 3)});
  {
    Bytes b(kMiB, 'a');
    std::fill(b.begin(), b.begin() + 1000, 'b');
    sources.push_back({"two values, 1000:1 and more", b});
  }
  sources.push_back({"two common values", OneValue(50000, 'a', 0)});
  std::fill(sources.back().bytes.begin(), sources.back().bytes.begin() + 20000, 'z');
  // One value and a few rare others: the zero counts sit in a subtree
  // below a short prefix, so few pages, and the tree's list stays.
  for (size_t rare : {1u, 2u, 10u}) sources.push_back({std::to_string(rare) + " rare", OneValue(kMiB, 'a', rare)});
  sources.push_back({"1 MiB zeros, 16 KiB random", ZerosAndRandom(kMiB, 16384, 7), kCCodecMaxExtraPages});

  for (const auto& [name, source, pages] : sources) {
    SCOPED_TRACE(name);
    const Counts c = CountsOf(source);
    CodeList list = TreeList(c);
    ASSERT_TRUE(FitCode_Fits(list.entries, kSymbolCount));
    if (pages > 0) {
      ASSERT_EQ(CCodec_PagesNeeded(kSymbolCount, list.entries), pages);
    }
    FrequencyCounts counts;
    std::copy(c.c, c.c + kSymbolCount, counts);
    ASSERT_FALSE(FitCode_Fit(counts, list));
    EXPECT_TRUE(std::equal(list.entries, list.entries + kSymbolCount, TreeList(c).entries))
        << "a list that fits was changed";
  }
}

// What the fitted code costs, pinned where the header's share decides the
// code: the code bits (each count times its code's length, the end code once
// per chunk) and the header's bytes as the program writes them. Each pair is
// the cheapest any code within the page and length limits gives (an
// exhaustive search, as in tools/fit_report.cpp, finds no cheaper one). A fit
// that weighed a header code byte at other than its 3 characters (" %02x")
// would pick another code, dearer here.
TEST(FitCode, FittedCodesCostWhatTheCheapestCodeWithinTheLimitsCosts) {
  struct Golden {
    std::string name;
    Counts counts;
    uint64_t codeBits;
    size_t headerBytes;
  };
  std::vector<Golden> cases;
  {
    Counts counts;
    counts.c[0] = 300;
    cases.push_back({"one value, 300 bytes", counts, 1208, 3910});
  }
  {
    Counts counts;
    counts.c[0] = kMiB;
    for (int b = 1; b < 256; ++b) counts.c[b] = 1;
    cases.push_back({"one value 1 Mi times, every other value once", counts, 1051584, 4276});
  }
  {
    Counts counts;
    std::mt19937 rng(2);
    counts.c[0] = kMiB;
    for (int b = 1; b < 256; ++b) counts.c[b] = 100 + rng() % 80;
    cases.push_back({"one value over 255 small counts", counts, 1371368, 4606});
  }
  cases.push_back({"fibonacci counts, 80 values", Fibonacci(80), 160545856449578647u, 6904});

  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    ASSERT_FALSE(FitCode_Fits(TreeList(g.counts).entries, kSymbolCount)) << "the case does not test the fit";
    const std::vector<SymbolCode> list = EncoderList(g.counts.c);
    uint64_t total = 0, codeBits = 0;
    for (const SymbolCode& e : list)
      if (e.symbol < 256) {
        total += g.counts.c[e.symbol];
        codeBits += g.counts.c[e.symbol] * e.length;
      }
    codeBits += Format_BlockCount(total) * CodeOf(list, kEndSymbol).length;
    EXPECT_EQ(codeBits, g.codeBits);
    EXPECT_EQ(HeaderBytes(list).size(), g.headerBytes);
  }
}

// The fitted list of a tree deeper than 56 bits, through the real packer, the
// table builder and both decoders.
TEST(FitCode, DeepTreeReplacementDecodes) {
  for (int n : {60, 91}) {
    SCOPED_TRACE(n);
    const Counts c = Fibonacci(n);
    CodeList list = TreeList(c);
    FrequencyCounts counts;
    std::copy(c.c, c.c + kSymbolCount, counts);
    ASSERT_FALSE(FitCode_Fit(counts, list));
    ASSERT_TRUE(FitCode_Fits(list.entries, kSymbolCount));

    // Every byte value once (the longest codes included), then the common ones.
    Bytes source;
    for (int b = 0; b < 256; ++b) source.push_back(static_cast<uint8_t>(b));
    for (int i = 0; i < 4000; ++i) source.push_back(static_cast<uint8_t>(n - 1 - i % 8));

    std::vector<uint8_t> input(kDecodeInputArea, 0), output(kDecodeOutputArea);
    uint32_t size = 0;
    std::vector<uint8_t> packed(kPackBufferBytes);
    HuffTree_EncodeBlock(list, static_cast<uint16_t>(source.size()), kEndSymbol, packed.data(), size,
                         source.data());
    ASSERT_LE(size, kChunkMaxBytes);
    std::copy(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size), input.begin());
    DecodeTable table;
    ASSERT_FALSE(CCodec_BuildTable(kSymbolCount, kEndSymbol, list.entries, table));
    ASSERT_FALSE(CCodec_BuildFastTable(table));
    for (ChunkDecoder decode : {CCodec_Decode, ThreadedDecode, FastDecode}) {
      uint32_t count = 0;
      EXPECT_EQ(decode(table, input.data(), output.data(), &count, 0), size + 1);
      ASSERT_EQ(count, source.size());
      EXPECT_TRUE(std::equal(source.begin(), source.end(), output.begin()));
    }
  }
}

TEST(FitCode, SquishFilesRoundTripThroughEveryDecoder) {
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"one value, 1 byte", OneValue(1, 'x', 0)},
      {"one value, 1000 bytes", OneValue(1000, 'x', 0)},
      {"one value, 1 MiB", OneValue(kMiB, 0, 0)},
      {"one value and one rare", OneValue(kMiB, 'a', 1)},
      {"one value and two rare", OneValue(kMiB, 'a', 2)},
      {"one value and ten rare", OneValue(kMiB, 'a', 10)},
      {"one value and every other once", OneValue(kMiB, 0, 255)},
      {"two values, 100000:1", [] {
         Bytes b(100001, ' ');
         b[50000] = '\n';
         return b;
       }()},
      {"1 MiB zeros, 32 KiB random", ZerosAndRandom(kMiB, 32768, 5)},
  };
  ScratchDir dir;
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    WriteFile(dir / "src", source);
    RunResult r = RunTrelk({"ok", "e", "src", "f.sq"}, dir.path());
    ASSERT_EQ(r.status, 54) << r.out << r.err;
    // The file holds the list the encoder's routines make, and that list fits.
    ASSERT_EQ(ReadFile(dir / "f.sq"), SquishInMemory(source));
    const std::vector<SymbolCode> list = EncoderListFor(source);
    ASSERT_TRUE(FitCode_Fits(list.data(), static_cast<uint16_t>(list.size())));
    for (const char* command : {"d", "D", "f"}) {
      SCOPED_TRACE(command);
      r = RunTrelk({"ok", command, "f.sq", "f.out"}, dir.path());
      ASSERT_EQ(r.status, 54) << r.out << r.err;
      EXPECT_EQ(ReadFile(dir / "f.out"), source);
    }
  }
}

// The fit's sums in two 64-bit halves (the form of a compiler without
// unsigned __int128) find the same code as the fit the program uses: on the
// lists that do not fit, on every real file, and on counts that take the sums
// near their limits (a total just below 2^64, one count near it, equal counts
// that fill every bit of a 64-bit total).
TEST(FitCode, PortableSumsFindTheSameCode) {
  std::vector<std::pair<std::string, Counts>> cases;
  for (const FitCase& c : CasesThatDoNotFit()) cases.push_back({c.name, c.counts});
  for (const auto& path : CorpusFiles()) cases.push_back({path, CountsOf(ReadFile(path))});
  {
    Counts counts;
    for (int b = 0; b < 256; ++b) counts.c[b] = (UINT64_MAX >> 8) - static_cast<uint64_t>(b);
    cases.push_back({"256 equal counts, total near 2^64", counts});
  }
  {
    Counts counts;
    counts.c[7] = UINT64_MAX - (uint64_t{1} << 20);
    for (int b = 100; b < 200; ++b) counts.c[b] = 1;
    cases.push_back({"one count near 2^64, 100 of 1", counts});
  }
  {
    Counts counts;
    std::mt19937_64 rng(3);
    uint64_t left = UINT64_MAX;
    for (int b = 0; b < 256; ++b) {
      counts.c[b] = rng() % (left / 8 + 1);
      left -= counts.c[b];
    }
    cases.push_back({"random counts, total near 2^64", counts});
  }
  for (const auto& [name, counts] : cases) {
    SCOPED_TRACE(name);
    FrequencyCounts frequencies{};
    for (int b = 0; b < 256; ++b) frequencies[b] = counts.c[b];
    for (uint32_t headerBits : {0u, kFitHeaderBitsPerCodeByte}) {
      uint8_t used[kSymbolCount], portable[kSymbolCount];
      uint32_t usedPages = 0, portablePages = 0;
      ASSERT_FALSE(FitCode_Lengths(frequencies, headerBits, used, usedPages));
      ASSERT_FALSE(FitCode_LengthsPortable(frequencies, headerBits, portable, portablePages));
      EXPECT_EQ(usedPages, portablePages);
      EXPECT_TRUE(std::equal(used, used + kSymbolCount, portable)) << "header bits " << headerBits;
    }
  }
}

#ifdef __SIZEOF_INT128__
// Wide128 gives the values unsigned __int128 gives, wrapping included.
TEST(Wide128, MatchesUnsigned128) {
  using U = unsigned __int128;
  auto wide = [](U v) { return Wide128(static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)); };
  auto same = [](Wide128 w, U v) { return w.hi == static_cast<uint64_t>(v >> 64) && w.lo == static_cast<uint64_t>(v); };
  std::vector<U> values = {0, 1, 2, UINT32_MAX, U(UINT32_MAX) + 1, UINT64_MAX, U(UINT64_MAX) + 1, ~U(0), ~U(0) - 1,
                           U(1) << 127, (U(1) << 71) - 1, U(1) << 80};
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200; ++i) {
    const int bits = static_cast<int>(rng() % 128) + 1;
    const U v = (U(rng()) << 64 | rng()) >> (128 - bits);
    values.push_back(v);
  }
  for (U a : values) {
    for (U b : values) {
      ASSERT_TRUE(same(wide(a) + wide(b), a + b));
      ASSERT_TRUE(same(wide(a) - wide(b), a - b));
      ASSERT_TRUE(same(wide(a) * wide(b), a * b));
      ASSERT_EQ(wide(a) < wide(b), a < b);
      ASSERT_EQ(wide(a) == wide(b), a == b);
    }
    ASSERT_TRUE(same(~wide(a), ~a));
    for (unsigned n : {0u, 1u, 31u, 63u, 64u, 65u, 100u, 127u}) ASSERT_TRUE(same(wide(a) << n, a << n));
  }
}
#endif
