// SPDX-License-Identifier: MIT
// Reports what fitting a list to the decode table costs (FitCode_Fit, encoder/encoder.h).
// For each source: the plain tree's list (whether it fits, its pages and
// longest code, its size), the list the encoder writes, and the squish file's
// size in bits per source byte with and without the header. For the fitted
// sources it also gives the code chosen without counting the header, and
// the best code under the page limit found by an exhaustive search, which
// bounds what the fit could still gain.
//
//   fit_report            all sources
//   fit_report --quick    without the exhaustive search
//
// Sizes are counted exactly in 128 bits: a count table may sum to nearly
// 2^64 bytes, so its code bits pass 2^64, where a double no longer holds
// every integer.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

using namespace trelk;

namespace {

using Bytes = std::vector<uint8_t>;

struct Source {
  std::string name;
  Bytes bytes;           // empty with `counts` set: a count table only
  bool countsOnly = false;
  uint64_t counts[kSymbolCount] = {};
};

constexpr size_t kMiB = 1 << 20;

Source FromBytes(std::string name, Bytes bytes) {
  Source s;
  s.name = std::move(name);
  s.bytes = std::move(bytes);
  for (uint8_t b : s.bytes) ++s.counts[b];
  return s;
}

// `n` bytes of `value`, with `rare` other values once each, spread evenly.
Source OneValue(const std::string& name, size_t n, uint8_t value, size_t rare) {
  Bytes bytes(n, value);
  for (size_t i = 0; i < rare; ++i) bytes[(i + 1) * n / (rare + 1)] = static_cast<uint8_t>(value + 1 + i);
  return FromBytes(name, bytes);
}

// Counts 1, 1, 2, 3, 5, ... for the first `n` byte values, the rest 0.
Source Fibonacci(int n) {
  Source s;
  s.name = "fibonacci-" + std::to_string(n) + " (counts only)";
  s.countsOnly = true;
  uint64_t a = 1, b = 1;
  for (int i = 0; i < n; ++i) {
    s.counts[i] = a;
    const uint64_t c = a + b;
    a = b;
    b = c;
  }
  return s;
}

std::vector<Source> Sources() {
  std::vector<Source> sources;
  sources.push_back(OneValue("one value, 1 byte", 1, 'x', 0));
  sources.push_back(OneValue("one value, 1000 bytes", 1000, 'x', 0));
  sources.push_back(OneValue("one value, 1 MiB (zeros)", kMiB, 0, 0));
  sources.push_back(OneValue("one value, 1 MiB + 1 rare", kMiB, 'a', 1));
  sources.push_back(OneValue("one value, 1 MiB + 2 rare", kMiB, 'a', 2));
  sources.push_back(OneValue("one value, 1 MiB + 10 rare", kMiB, 'a', 10));
  sources.push_back(OneValue("one value, 1 MiB + 100 rare", kMiB, 'a', 100));
  sources.push_back(OneValue("one value, 1 MiB + 255 rare", kMiB, 0, 255));
  {
    Bytes b(kMiB, 'a');
    std::fill(b.begin(), b.begin() + 1000, 'b');
    sources.push_back(FromBytes("1 MiB: 'a', 1000 'b'", b));
  }
  for (size_t kib : {4u, 16u, 32u, 128u}) {
    // Mostly zeros with one stretch of random bytes: every value is common
    // enough to matter, but far rarer than the zeros.
    Bytes b(kMiB, 0);
    std::mt19937 rng(7);
    for (size_t i = 0; i < kib * 1024; ++i) b[kMiB / 4 + i] = static_cast<uint8_t>(rng());
    sources.push_back(FromBytes("1 MiB zeros + " + std::to_string(kib) + " KiB random", b));
  }
  {
    // Zeros with random bytes scattered at a rate of 1 in 1000.
    Bytes b(kMiB, 0);
    std::mt19937 rng(11);
    for (auto& x : b)
      if (rng() % 1000 == 0) x = static_cast<uint8_t>(rng());
    sources.push_back(FromBytes("1 MiB zeros, 0.1% random", b));
  }
  {
    // Two values in 9:1, a few others once.
    Bytes b(kMiB, ' ');
    for (size_t i = 0; i < b.size(); i += 10) b[i] = '\n';
    for (size_t i = 0; i < 5; ++i) b[1 + i * 1000] = static_cast<uint8_t>('a' + i);
    sources.push_back(FromBytes("1 MiB spaces, 10% newlines, 5 rare", b));
  }
  for (uint32_t salt : {1u, 2u, 3u}) {
    // One dominant value and random small counts for the others (some 0):
    // tables where the page budget, not zero counts, decides the code.
    Source s;
    s.name = "count table, one dominant, salt " + std::to_string(salt) + " (counts only)";
    s.countsOnly = true;
    std::mt19937 rng(salt);
    s.counts[0] = kMiB;
    for (int b = 1; b < 256; ++b) s.counts[b] = 100 + rng() % (salt * salt * 20);
    sources.push_back(s);
  }
  sources.push_back(Fibonacci(60));
  sources.push_back(Fibonacci(91));
  return sources;
}

std::vector<Source> CorpusSources() {
  std::vector<Source> sources;
  std::error_code error;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(TRELK_CORPUS_DIR, error))
    if (entry.is_regular_file() && entry.path().filename() != "README.md") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    sources.push_back(FromBytes("corpus " + path.filename().string(),
                                Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())));
  }
  return sources;
}

uint64_t Total(const Source& s) {
  uint64_t total = 0;
  for (int b = 0; b < 256; ++b) total += s.counts[b];
  return total;
}

using Wide = unsigned __int128;
using SignedWide = __int128;

std::string Decimal(Wide v) {
  std::string digits; // least significant first
  do digits += static_cast<char>('0' + static_cast<int>(v % 10));
  while ((v /= 10) != 0);
  return {digits.rbegin(), digits.rend()};
}

std::string Signed(SignedWide v) {
  std::string text(1, v < 0 ? '-' : '+');
  return text += Decimal(static_cast<Wide>(v < 0 ? -v : v));
}

double Real(Wide v) { return static_cast<double>(v); }

// Squish file sizes for a set of lengths (by symbol), from the formats alone,
// so lists the packer cannot take (codes over 56 bits) are sized too.
struct Size {
  Wide codeBits;   // counts times lengths, the end symbol once per chunk
  Wide chunkBytes; // the chunks as written (each filled to a byte); the code
                   // bits rounded up to bytes for a count table
  Wide headerBytes;
};

Size SizeOf(const Source& s, const uint8_t* length) {
  Size z{};
  const uint64_t total = Total(s);
  for (int b = 0; b < 256; ++b) z.codeBits += Wide(s.counts[b]) * length[b];
  z.codeBits += Wide(Format_BlockCount(total)) * length[kEndSymbol];
  if (s.countsOnly) {
    z.chunkBytes = (z.codeBits + 7) / 8;
  } else {
    for (std::span<const uint8_t> block : Format_Blocks(s.bytes)) {
      uint64_t bits = length[kEndSymbol];
      for (uint8_t b : block) bits += length[b];
      z.chunkBytes += (bits + 7) / 8;
    }
  }
  z.headerBytes = 4; // "257\n"
  for (int i = 0; i < kSymbolCount; ++i) z.headerBytes += 12u + 3u * ((length[i] + 7u) / 8u);
  return z;
}

// Pages and lengths of a complete code given by its lengths (canonical codes,
// as the fit assigns them).
uint32_t PagesOfLengths(const uint8_t* length) {
  uint16_t order[kSymbolCount];
  for (int i = 0; i < kSymbolCount; ++i) order[i] = static_cast<uint16_t>(i);
  std::sort(order, order + kSymbolCount, [&](uint16_t a, uint16_t b) {
    return length[a] != length[b] ? length[a] < length[b] : a < b;
  });
  SymbolCode list[kSymbolCount];
  uint64_t code = 0;
  for (int i = 0; i < kSymbolCount; ++i) {
    list[i] = SymbolCode{length[order[i]], order[i], {}};
    for (int b = 0; b < 8; ++b) list[i].code[b] = static_cast<uint8_t>(code >> (56 - 8 * b));
    code += uint64_t{1} << (64 - length[order[i]]);
  }
  return CCodec_PagesNeeded(kSymbolCount, list);
}

// The cheapest squish file (code bits plus header bits) over every complete
// code within the limits, by a dynamic program over (depth, symbols placed,
// open nodes, pages). Too slow for the encoder; it bounds the fit's loss.
unsigned __int128 BestUnderLimits(const Source& s) {
  constexpr size_t N = kSymbolCount, P = kCCodecMaxExtraPages;
  uint64_t weight[N];
  const uint64_t total = Total(s);
  for (int b = 0; b < 256; ++b) weight[b] = s.counts[b];
  weight[kEndSymbol] = Format_BlockCount(total);
  std::sort(weight, weight + N, std::greater<>());
  std::vector<unsigned __int128> rest(N + 1, 0);
  for (size_t j = N; j-- > 0;) rest[j] = rest[j + 1] + weight[j];
  using V = unsigned __int128;
  const V kNone = ~V(0);
  const size_t cells = (N + 1) * (N + 1) * (P + 1);
  auto at = [&](size_t j, size_t m, size_t p) { return (j * (N + 1) + m) * (P + 1) + p; };
  std::vector<V> cur(cells, kNone), next(cells, kNone);
  next[at(0, 2, 0)] = rest[0] + V(kFitHeaderBitsPerCodeByte) * N;
  V best = kNone;
  for (int d = 1; d <= kPackerMaxCodeBits; ++d) {
    std::swap(cur, next);
    for (size_t j = 0; j < N; ++j)
      for (size_t m = 1; m <= N - j; ++m)
        for (size_t p = 0; p <= P; ++p) {
          const V v = cur[at(j, m, p)];
          if (v == kNone) continue;
          V& to = cur[at(j + 1, m - 1, p)];
          to = std::min(to, v);
        }
    for (size_t p = 0; p <= P; ++p) best = std::min(best, cur[at(N, 0, p)]);
    if (d == kPackerMaxCodeBits) break;
    std::fill(next.begin(), next.end(), kNone);
    const bool pageDepth = d % 8 == 0;
    for (size_t j = 0; j < N; ++j)
      for (size_t m = 1; 2 * m <= N - j; ++m)
        for (size_t p = 0; p <= P; ++p) {
          const V v = cur[at(j, m, p)];
          if (v == kNone) continue;
          const size_t q = pageDepth ? p + m : p;
          if (q > P) continue;
          const V w = v + rest[j] + (pageDepth ? V(kFitHeaderBitsPerCodeByte) * (N - j) : 0);
          V& to = next[at(j, 2 * m, q)];
          to = std::min(to, w);
        }
  }
  return best;
}

void Lengths(const SymbolCode* list, uint8_t* length) {
  for (int i = 0; i < kSymbolCount; ++i) length[list[i].symbol] = list[i].length;
}

// pages < 0: not known (codes longer than 64 bits).
void PrintSize(const char* what, const Source& s, const Size& z, int pages, int longest) {
  const double n = static_cast<double>(std::max<uint64_t>(Total(s), 1));
  const std::string pageText = pages < 0 ? "n/a" : std::to_string(pages);
  std::printf("  %-22s pages %3s  longest %3d  code %12s bits  header %5s B  "
              "bits/byte %.4f (with header %.4f)\n",
              what, pageText.c_str(), longest, Decimal(z.codeBits).c_str(), Decimal(z.headerBytes).c_str(),
              Real(z.chunkBytes) * 8 / n, Real(z.chunkBytes + z.headerBytes) * 8 / n);
}

void Report(const Source& s, bool exhaustive) {
  std::printf("%s: %llu bytes\n", s.name.c_str(), static_cast<unsigned long long>(Total(s)));
  FrequencyCounts counts;
  std::copy(s.counts, s.counts + kSymbolCount, counts);
  HuffTree tree;
  if (HuffTree_Create(kSymbolCount, counts, tree)) {
    std::printf("  no memory for the tree\n");
    return;
  }
  CodeList plainList;
  const uint16_t count = HuffTree_ToCodeList(tree, plainList);
  CodeList fittedList = plainList;
  const auto start = std::chrono::steady_clock::now();
  if (FitCode_Fit(counts, fittedList)) {
    std::printf("  no memory for the fit\n");
    return;
  }
  const SymbolCode* const plain = plainList.entries;
  const SymbolCode* const fitted = fittedList.entries;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  uint8_t length[kSymbolCount];
  Lengths(plain, length);
  const int plainLongest = *std::max_element(length, length + kSymbolCount);
  const bool fits = FitCode_Fits(plain, count);
  // The page count needs codes of at most 64 bits; a deeper tree's list has
  // lost its code bits past 64.
  const int plainPages = plainLongest <= kMaxCodeBits ? static_cast<int>(CCodec_PagesNeeded(count, plain)) : -1;
  const Size plainSize = SizeOf(s, length);
  PrintSize(fits ? "plain tree (fits)" : "plain tree (no fit)", s, plainSize, plainPages, plainLongest);
  if (fits) {
    std::printf("  %s\n", std::equal(plain, plain + kSymbolCount, fitted) ? "list unchanged by the fit"
                                                                          : "LIST CHANGED BY THE FIT");
    return;
  }
  Lengths(fitted, length);
  const Size fitSize = SizeOf(s, length);
  PrintSize("fitted (encoder)", s, fitSize, static_cast<int>(CCodec_PagesNeeded(count, fitted)),
            *std::max_element(length, length + kSymbolCount));
  int mostCommon = 0;
  for (int b = 1; b < 256; ++b)
    if (s.counts[b] > s.counts[mostCommon]) mostCommon = b;
  std::printf("  most common value %d: code of %d bits; fit took %.1f ms; fitted list %s\n", mostCommon,
              length[mostCommon], ms, FitCode_Fits(fitted, count) ? "fits" : "DOES NOT FIT");

  // The same fit minimising code bits alone, for comparison.
  uint8_t bitsOnly[kSymbolCount];
  uint32_t bitsOnlyPages = 0;
  if (FitCode_Lengths(counts, 0, bitsOnly, bitsOnlyPages)) {
    std::printf("  no memory for the fit\n");
    return;
  }
  PrintSize("fitted, header ignored", s, SizeOf(s, bitsOnly), static_cast<int>(PagesOfLengths(bitsOnly)),
            *std::max_element(bitsOnly, bitsOnly + kSymbolCount));
  const SignedWide codeChange = SignedWide(fitSize.codeBits) - SignedWide(plainSize.codeBits);
  const SignedWide fileChange = SignedWide(fitSize.chunkBytes + fitSize.headerBytes) -
                                SignedWide(plainSize.chunkBytes + plainSize.headerBytes);
  std::printf("  vs plain tree: code bits %s (%+.3f%%), file %s bytes\n", Signed(codeChange).c_str(),
              100 * static_cast<double>(codeChange) / std::max(Real(plainSize.codeBits), 1.0),
              Signed(fileChange).c_str());
  if (exhaustive) {
    // Both sides count code bits plus header code bytes (the rest of the
    // header is the same for every list).
    const Wide best = BestUnderLimits(s);
    Wide fit = fitSize.codeBits;
    for (int i = 0; i < kSymbolCount; ++i) fit += kFitHeaderBitsPerCodeByte * ((length[i] + 7u) / 8u);
    std::printf("  best under the limits: %s bits; the fit: %s bits more\n", Decimal(best).c_str(),
                Decimal(fit - best).c_str());
  }
}

} // namespace

const char kUsage[] =
    "usage: trelk_fit_report [--quick]\n"
    "Reports what fitting a code list to the decode table costs, for synthetic\n"
    "sources and count tables and for the corpus files.\n"
    "  --quick   leave out the exhaustive search (which takes seconds a source)\n";

int main(int argc, char** argv) {
  bool exhaustive = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      exhaustive = false;
    } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "trelk_fit_report: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  for (const Source& s : Sources()) Report(s, exhaustive);
  for (const Source& s : CorpusSources()) Report(s, false);
  return 0;
}
