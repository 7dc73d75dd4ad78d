// SPDX-License-Identifier: MIT
// The differential test of the three decoders: on every chunk the encoder can
// write, CCodec_Decode, ThreadedDecode and FastDecode give the same bytes, the
// same count and the same result, the bytes are the chunk's symbols and the
// result is the chunk's length + 1. Each chunk lies in an input area that
// ends flush against an unreadable page two bytes after it (the window's low
// byte and one lookahead byte, all that the first two may read past a chunk)
// or, for the fast decoder, in a whole input area: it may look at any of it.
//
// The fast decoder is run in every build the processor has (for any
// machine, BMI2, AVX-512).
//
// Chunks come from the encoder's own routines for the corpus files and a few
// made-up sources, and from BitWriter for random complete code lists (codes
// of 1 to 31 bits and up to 64, end codes of every length and at every bit
// position, 0 to 16384 symbols). Where the two part by design (the portable
// decoder's symbol limit, action bytes no built table holds) see
// decoder_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "decoders/decode_harness.h"
#include "support/test_support.h"

namespace {

using namespace trelk_test;

void ExpectAgreement(DecodeHarness& harness, const Bytes& chunk, const Bytes& symbols) {
  ASSERT_LE(chunk.size(), kChunkMaxBytes);
  const Decoded portable = harness.RunTwice(CCodec_Decode, chunk, chunk.size() + kDecodeInputSlack);
  const Decoded threaded = harness.RunTwice(ThreadedDecode, chunk, chunk.size() + kDecodeInputSlack);
  EXPECT_EQ(portable, threaded) << "the decoders disagree";
  for (CpuBuild build : CpuBuilds()) {
    BuildInUse use(build);
    EXPECT_EQ(harness.RunTwice(FastDecode, chunk, kDecodeInputArea), threaded)
        << "the fast decoder's " << BuildName(build) << " build disagrees";
  }
  EXPECT_EQ(portable.out, symbols);
  EXPECT_EQ(portable.count, symbols.size());
  EXPECT_EQ(portable.result, chunk.size() + 1);
}

// Encodes `source` block by block with the encoder's list and packer, and
// checks every chunk.
void ExpectSourceAgrees(const Bytes& source) {
  const std::vector<SymbolCode> list = EncoderListFor(source);
  ASSERT_LE(PrefixPages(list), kCCodecMaxExtraPages) << "the encoder's list does not fit the table";
  DecodeHarness harness(BuiltTable(list));
  const CodeList codes = MakeCodeList(list);
  Bytes chunk(kPackBufferBytes);
  for (std::span<const uint8_t> block : Format_Blocks(source)) {
    uint32_t size = 0;
    HuffTree_EncodeBlock(codes, static_cast<uint16_t>(block.size()), kEndSymbol, chunk.data(), size, block.data());
    SCOPED_TRACE("block at " + std::to_string(block.data() - source.data()));
    ExpectAgreement(harness, Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(size)), Bytes(block.begin(), block.end()));
  }
}

TEST(Agreement, CorpusFiles) {
  for (const auto& file : CorpusFilesOrSkip()) {
    SCOPED_TRACE(file);
    ExpectSourceAgrees(ReadFile(file));
  }
}

TEST(Agreement, MadeUpSources) {
  Bytes allValues(256);
  for (size_t i = 0; i < 256; ++i) allValues[i] = static_cast<uint8_t>(i);
  // Value k with probability 2^-(k+1): codes up to about 22 bits.
  Bytes skewed(20000);
  std::mt19937 rng(1);
  for (auto& b : skewed) b = static_cast<uint8_t>(std::countr_zero(rng() | 0x80000000u));
  const Bytes alice = CorpusFile("alice29.txt");
  const std::vector<std::pair<std::string, Bytes>> sources = {
      {"empty: the end code alone", {}},
      {"one byte", {'x'}},
      {"all 256 values", allValues},
      {"16384 random bytes", RandomBytes(kBlockBytes, 2)},
      {"16385 bytes of text: one symbol in the second chunk", Bytes(alice.begin(), alice.begin() + kBlockBytes + 1)},
      {"skewed, 20000 bytes", skewed},
  };
  for (const auto& [name, source] : sources) {
    SCOPED_TRACE(name);
    ExpectSourceAgrees(source);
  }
}

enum class EndCode { kAsDealt, kShortest, kLongest };

struct ListCase {
  std::string name;
  uint32_t salt;
  int maxBits;
  double chainBias;
  EndCode end;
};

const ListCase kLists[] = {
    {"up to 9 bits", 1, 9, 0.5, EndCode::kAsDealt},
    {"up to 12 bits, 1-bit-ish end", 2, 12, 0.2, EndCode::kShortest},
    {"up to 16 bits", 3, 16, 0.4, EndCode::kAsDealt},
    {"up to 20 bits, longest end", 4, 20, 0.5, EndCode::kLongest},
    {"up to 24 bits", 5, 24, 0.6, EndCode::kAsDealt},
    {"up to 31 bits", 6, 31, 0.7, EndCode::kAsDealt},
    {"up to 31 bits, 31-bit end", 7, 31, 0.9, EndCode::kLongest},
    {"up to 31 bits, short end", 8, 31, 0.8, EndCode::kShortest},
    {"up to 40 bits", 9, 40, 0.9, EndCode::kAsDealt},
    {"up to 48 bits, longest end", 10, 48, 0.9, EndCode::kLongest},
    {"up to 64 bits, 64-bit end", 11, 64, 0.95, EndCode::kLongest},
    {"up to 64 bits", 12, 64, 0.9, EndCode::kAsDealt},
};

// The end symbol swapped onto the shortest or the longest code.
std::vector<SymbolCode> WithEndCode(std::vector<SymbolCode> list, EndCode end) {
  if (end == EndCode::kAsDealt) return list;
  auto byLength = [](const SymbolCode& a, const SymbolCode& b) { return a.length < b.length; };
  auto target = end == EndCode::kShortest ? std::min_element(list.begin(), list.end(), byLength)
                                          : std::max_element(list.begin(), list.end(), byLength);
  auto endEntry = std::find_if(list.begin(), list.end(), [](auto& e) { return e.symbol == kEndSymbol; });
  std::swap(target->symbol, endEntry->symbol);
  return list;
}

void ExpectListAgrees(const std::vector<SymbolCode>& list, uint32_t salt) {
  ASSERT_LE(PrefixPages(list), kCCodecMaxExtraPages);
  DecodeHarness harness(BuiltTable(list));
  SymbolSource source(list, salt);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 8u, 9u, 31u, 100u, 1000u, 4096u, 16383u, 16384u}) {
    SCOPED_TRACE(std::to_string(n) + " symbols");
    const Bytes symbols = source.Take(n);
    ExpectAgreement(harness, PackChunk(list, symbols), symbols);
  }
  for (size_t n : {0u, 1u, 5u, 50u, 1000u, 16000u})
    for (int endAt = 0; endAt < 8; ++endAt) {
      SCOPED_TRACE(std::to_string(n) + "+ symbols, end code at bit " + std::to_string(endAt));
      const Bytes symbols = source.Take(n, endAt);
      ASSERT_LE(symbols.size(), kBlockBytes);
      ExpectAgreement(harness, PackChunk(list, symbols), symbols);
    }
}

TEST(Agreement, RandomCodeLists) {
  for (const auto& c : kLists) {
    SCOPED_TRACE(c.name);
    ExpectListAgrees(WithEndCode(RandomCompleteList(c.salt, c.maxBits, c.chainBias), c.end), c.salt);
  }
}

TEST(Agreement, TableOf126Pages) {
  // 252 codes of 9 bits under 126 root indices: every page up to 252 in use.
  ExpectListAgrees(ListNeedingPages(126), 13);
}

} // namespace
