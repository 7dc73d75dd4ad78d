// SPDX-License-Identifier: MIT
// The decoders (decoders/decoders.h) on hand-made chunks: where an end code
// stops and which byte the result counts, codes at awkward bit positions,
// the portable decoder's symbol limit, action bytes no built table holds, and
// damaged chunks in areas that end flush against an unreadable page.
// agreement_test.cpp compares them on chunks the encoder would write;
// fast_test.cpp has what only the fast decoder needs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/decode_harness.h"
#include "support/test_support.h"

namespace {

using namespace trelk_test;

// 'a' 1 bit, end 2 bits, 'b' 2 bits.
const std::vector<SymbolCode> kShort = Codes({{'a', "1"}, {kEndSymbol, "01"}, {'b', "00"}});
// 'a' 1 bit, 'b' 2 bits, end 3 bits, 'c' 3 bits.
const std::vector<SymbolCode> kEnd3 = Codes({{'a', "1"}, {'b', "01"}, {kEndSymbol, "001"}, {'c', "000"}});
// 'a' to 'g' 1 to 7 bits, 'h' 8 bits (00000001), end 8 bits (00000000).
const std::vector<SymbolCode> kEnd8 = ChainList({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', kEndSymbol});
// 'a' 1, 'b' 2, 'c' 3 bits, end 4 bits (0001), 'e' to 'h' 5 to 8, 'i' and 'j'
// 9 bits (000000001, 000000000): the 9-bit codes share page 2.
const std::vector<SymbolCode> kLong9 = ChainList({'a', 'b', 'c', kEndSymbol, 'e', 'f', 'g', 'h', 'i', 'j'});

struct EdgeCase {
  std::string name;
  std::vector<SymbolCode> list;
  std::string symbols; // byte values before the end code
  uint16_t result;     // the chunk's length + 1, worked out by hand
};

std::vector<EdgeCase> EdgeCases() {
  std::vector<EdgeCase> cases;
  // The end code alone, r = 1..8 bits (r - 1 other codes before it in the
  // chain): one byte, nothing emitted. 16 bits: two bytes.
  for (int r = 1; r <= 8; ++r) {
    std::vector<uint16_t> chain;
    for (int k = 0; k < r - 1; ++k) chain.push_back(static_cast<uint16_t>('a' + k));
    chain.push_back(kEndSymbol);
    chain.push_back('z');
    cases.push_back({"end code alone, " + std::to_string(r) + " bits", ChainList(chain), "", 2});
  }
  {
    std::vector<uint16_t> chain;
    for (int k = 0; k < 15; ++k) chain.push_back(static_cast<uint16_t>('a' + k));
    chain.push_back(kEndSymbol);
    chain.push_back('z');
    cases.push_back({"end code alone, 16 bits (descend, then end)", ChainList(chain), "", 3});
  }
  const std::vector<EdgeCase> handMade = {
      // Bits: aaaaaa|01 -> one byte.
      {"2-bit end at bit 6 ends in the current byte", kShort, "aaaaaa", 2},
      // Bits: aaaaaaa|0 1 -> the end's last bit is in byte 1.
      {"2-bit end at bit 7 ends in the next byte", kShort, "aaaaaaa", 3},
      // Bits: aaaaaa|00 1 -> byte 1.
      {"3-bit end at bit 6 ends in the next byte", kEnd3, "aaaaaa", 3},
      // Bits: aaaaa|001 -> one byte.
      {"3-bit end at bit 5 ends in the current byte", kEnd3, "aaaaa", 2},
      // Bits: aaaaaaa|0 -> one byte.
      {"1-bit end at bit 7", ChainList({'a', kEndSymbol}), "aaaaaaa", 2},
      // Bits: g(0000001) a(1) | end(00000000) -> two bytes.
      {"8-bit end at bit 0 of the second byte", kEnd8, "ga", 3},
      // The eighth 'a' is a 1-bit code at bit 7: it moves the window on and
      // the next index is byte 1 itself. Bits: aaaaaaaa|b a end(01) 000.
      {"1-bit code at bit 7", kShort, "aaaaaaaaba", 3},
      // 'h' (8 bits) at bit positions 0..7, an 'a' after each to move on;
      // 72 bits, then the 8-bit end at bit 0 of byte 9.
      {"8-bit code at every bit position", kEnd8, "hahahahahahahaha", 11},
      // 'c' (3 bits), then 9-bit codes at bit 3: a descend on the root page,
      // a 1-bit step on page 2; 21 bits, then the 4-bit end at bit 5 of byte 2
      // ends in byte 3.
      {"9-bit codes at bit 3", kLong9, "cij", 5},
      // A 9-bit code at bit 7: the descend and the 1-bit step both move on.
      // 16 bits, then the end at bit 0 of byte 2.
      {"9-bit code at bit 7", kLong9, "aaaaaaai", 4},
  };
  cases.insert(cases.end(), handMade.begin(), handMade.end());
  return cases;
}

TEST(Decoders, EdgeCases) {
  for (const auto& c : EdgeCases()) {
    SCOPED_TRACE(c.name);
    const Bytes symbols = Text(c.symbols);
    const Bytes chunk = PackChunk(c.list, symbols);
    ASSERT_EQ(c.result, chunk.size() + 1) << "the case's own arithmetic";
    DecodeHarness harness(BuiltTable(c.list));
    for (const auto& d : kDecoders) {
      SCOPED_TRACE(d.name);
      // Only the chunk and the two bytes after it are readable.
      const Decoded got = harness.RunTwice(d.decode, chunk, Readable(d.decode, chunk));
      EXPECT_EQ(got.out, symbols);
      EXPECT_EQ(got.count, symbols.size());
      EXPECT_EQ(got.result, c.result);
    }
  }
}

TEST(Decoders, TablesWithoutCodesStopAtOnce) {
  // No code at all (every entry 0xe0 0xe0), and the end symbol alone with a
  // 0-bit code (0xe0 0xff on the root): the first step ends, counting byte 1.
  const std::vector<std::pair<std::string, std::vector<SymbolCode>>> tables = {
      {"empty list", {}}, {"0-bit end code", {Code(kEndSymbol, "")}}};
  const std::vector<Bytes> chunks = {Bytes(1, 0x00), Bytes(1, 0xff), RandomBytes(kChunkMaxBytes, 7)};
  for (const auto& [name, list] : tables) {
    SCOPED_TRACE(name);
    DecodeHarness harness(BuiltTable(list));
    for (const auto& chunk : chunks)
      for (const auto& d : kDecoders) {
        SCOPED_TRACE(d.name);
        const Decoded got = harness.RunTwice(d.decode, chunk, Readable(d.decode, chunk));
        EXPECT_EQ(got.count, 0u);
        EXPECT_EQ(got.result, 3);
      }
  }
}

TEST(Decoders, CallsAreIndependent) {
  const std::vector<SymbolCode> list = RandomCompleteList(3, 16, 0.4);
  SymbolSource source(list, 1);
  const Bytes a = PackChunk(list, source.Take(500));
  const Bytes b = RandomBytes(kDecodeInputArea, 2); // damaged
  DecodeHarness harness(BuiltTable(list));
  for (const auto& d : kDecoders) {
    SCOPED_TRACE(d.name);
    const Decoded first = harness.Run(d.decode, a);
    harness.Run(d.decode, b);
    EXPECT_EQ(harness.Run(d.decode, a), first);
  }
}

// Where the two decoders part by design: the portable decoder's symbol limit.
// kShort's 1- and 2-bit codes let 40,000 symbols fit one chunk.
TEST(Decoders, PortableSymbolLimit) {
  for (size_t n : {32766u, 32767u, 40000u}) {
    SCOPED_TRACE(std::to_string(n) + " symbols");
    std::mt19937 rng(static_cast<uint32_t>(n));
    Bytes symbols(n);
    for (auto& s : symbols) s = rng() % 4 ? 'a' : 'b';
    const Bytes chunk = PackChunk(kShort, symbols);
    DecodeHarness harness(BuiltTable(kShort));

    const Decoded threaded = harness.RunTwice(ThreadedDecode, chunk, chunk.size() + kDecodeInputSlack);
    EXPECT_EQ(threaded.out, symbols) << "no symbol limit";
    EXPECT_EQ(threaded.result, chunk.size() + 1);
    EXPECT_EQ(harness.RunTwice(FastDecode, chunk, kDecodeInputArea), threaded)
        << "no symbol limit in the fast decoder either";

    const Decoded portable = harness.RunTwice(CCodec_Decode, chunk, chunk.size() + kDecodeInputSlack);
    if (n < 32767) {
      EXPECT_EQ(portable, threaded);
      continue;
    }
    // Stopped by the limit before the step of symbol 32,768 (the end code
    // for n = 32,767): no step back, so the result is that step's byte + 3.
    size_t bitsBefore = 0;
    for (size_t i = 0; i < 32767; ++i) bitsBefore += symbols[i] == 'a' ? 1u : 2u;
    EXPECT_EQ(portable.count, 32767u);
    EXPECT_EQ(portable.out, Bytes(symbols.begin(), symbols.begin() + 32767));
    EXPECT_EQ(portable.result, bitsBefore / 8 + 3);
  }
}

TEST(Decoders, DescendsDoNotCountTowardsTheLimit) {
  // 'a' 1 bit, end 2 bits, 'b' to 'g' 3 to 8, 'i' 9, 'j' 10, 'k' and 'l' 11
  // bits. Half the symbols take a descend; 32,867 of them fit one chunk.
  // (32,767 codes of 9 bits or more cannot: the input area stops a call after
  // kDecodeInputArea bytes, 21,847 such codes at most.)
  const std::vector<SymbolCode> list =
      ChainList({'a', kEndSymbol, 'b', 'c', 'd', 'e', 'f', 'g', 'i', 'j', 'k', 'l'});
  std::mt19937 rng(5);
  const char longCodes[] = {'i', 'j', 'k', 'l'};
  Bytes symbols(32867);
  for (auto& s : symbols) s = static_cast<uint8_t>(rng() % 2 ? 'a' : longCodes[rng() % 4]);
  const Bytes chunk = PackChunk(list, symbols);
  ASSERT_LE(chunk.size(), kChunkMaxBytes);
  DecodeHarness harness(BuiltTable(list));

  const Decoded portable = harness.RunTwice(CCodec_Decode, chunk, chunk.size() + kDecodeInputSlack);
  EXPECT_EQ(portable.count, 32767u);
  EXPECT_EQ(portable.out, Bytes(symbols.begin(), symbols.begin() + 32767));

  const Decoded threaded = harness.RunTwice(ThreadedDecode, chunk, chunk.size() + kDecodeInputSlack);
  EXPECT_EQ(threaded.out, symbols);
  EXPECT_EQ(threaded.result, chunk.size() + 1);
  EXPECT_EQ(harness.RunTwice(FastDecode, chunk, kDecodeInputArea), threaded);
}

// The other parting: an action byte that no built table holds. The portable
// decoder stops with kDecodeUnknownAction (the decode run's status 62); the
// threaded one stops as at an end action, comparing the entry's symbol byte
// with its group, and so does the fast one, its table made from the changed
// decode table.
TEST(Decoders, UnknownActionByte) {
  struct Planted {
    std::string name;
    std::vector<SymbolCode> list;
    uint32_t page;  // 0x05 planted on every action byte of this page ...
    uint32_t first; // ... from this index on,
    uint32_t last;  // to this one
    std::string symbols;
    uint32_t threadedCount;
    uint16_t threadedResult;
  };
  std::vector<Planted> cases;
  // 'b' (00) covers root indices 0x00..0x3f; met after p 'a's at bit p.
  // Its symbol byte 0x62 is above any group, so the next byte is counted.
  for (uint32_t p = 0; p < 8; ++p)
    cases.push_back({"root page, bit " + std::to_string(p), kShort, 0, 0x00, 0x3f,
                     std::string(p, 'a') + "b", p, 3});
  // On page 2, after 'c' (3 bits) and the descend of 'i' at bit 3: the
  // current byte is byte 1, so the result is 1 + 3.
  cases.push_back({"page 2, after a descend", kLong9, 2, 0x00, 0xff, "ci", 1, 4});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeHarness harness(BuiltTable(c.list));
    for (uint32_t i = c.first; i <= c.last; ++i) harness.mutableTable()[c.page * 256 + i] = 0x05;
    const Bytes chunk = PackChunk(c.list, Text(c.symbols));

    // The portable decoder stops at the byte and hands it back after the
    // symbols before it.
    const Decoded portable = harness.RunTwice(CCodec_Decode, chunk, chunk.size() + kDecodeInputSlack);
    EXPECT_EQ(portable.result, kDecodeUnknownAction);
    EXPECT_EQ(portable.count, c.threadedCount);
    Bytes handedBack = Text(c.symbols.substr(0, c.threadedCount));
    handedBack.push_back(0x05);
    EXPECT_EQ(portable.out, handedBack);

    const Decoded threaded = harness.RunTwice(ThreadedDecode, chunk, chunk.size() + kDecodeInputSlack);
    EXPECT_EQ(threaded.out, Text(c.symbols.substr(0, c.threadedCount)));
    EXPECT_EQ(threaded.count, c.threadedCount);
    EXPECT_EQ(threaded.result, c.threadedResult);
    EXPECT_EQ(harness.RunTwice(FastDecode, chunk, kDecodeInputArea), threaded);
  }
}

// Damaged chunks filling the whole input area, which ends flush against an
// unreadable page; the output area does too. No decoder may fault,
// count past the output area or claim more input than the area holds.
TEST(Decoders, DamagedChunksStayInsideTheirAreas) {
  const Bytes alice = CorpusFile("alice29.txt");
  const std::vector<std::pair<std::string, std::vector<SymbolCode>>> tables = {
      {"empty source list", EncoderListFor({})},
      {"alice29.txt list", EncoderListFor(alice)},
      // Every step emits one byte and nothing ends: the most output per byte.
      {"two 1-bit codes, no end code", Codes({{'a', "1"}, {'b', "0"}})},
      {"1- and 2-bit codes", kShort},
      {"random, up to 31 bits", RandomCompleteList(6, 31, 0.7)},
      {"random, up to 64 bits", RandomCompleteList(10, 64, 0.95)},
  };
  for (const auto& [name, list] : tables) {
    SCOPED_TRACE(name);
    const bool hasEnd = std::any_of(list.begin(), list.end(), [](auto& e) { return e.symbol == kEndSymbol; });
    std::vector<Bytes> chunks = {RandomBytes(kDecodeInputArea, 1), RandomBytes(kDecodeInputArea, 2),
                                 Bytes(kDecodeInputArea, 0x00), Bytes(kDecodeInputArea, 0xff)};
    if (hasEnd) {
      // A chunk of real symbols whose end code is gone, then random bytes.
      Bytes symbols = name == "alice29.txt list" ? Bytes(alice.begin(), alice.begin() + kBlockBytes)
                                                 : SymbolSource(list, 3).Take(kBlockBytes);
      Bytes chunk = PackChunk(list, symbols, false);
      chunk.resize(std::min<size_t>(chunk.size(), kDecodeInputArea));
      const Bytes tail = RandomBytes(kDecodeInputArea - chunk.size(), 4);
      chunk.insert(chunk.end(), tail.begin(), tail.end());
      chunks.push_back(chunk);
    }
    DecodeHarness harness(BuiltTable(list));
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      const Decoded portable = harness.Run(CCodec_Decode, chunks[i]);
      const Decoded threaded = harness.Run(ThreadedDecode, chunks[i]);
      EXPECT_EQ(harness.Run(FastDecode, chunks[i]), threaded);
      for (const Decoded* d : {&portable, &threaded}) {
        EXPECT_GE(d->result, 2);
        EXPECT_LE(d->result, kDecodeInputArea);
      }
      EXPECT_LE(portable.count, uint32_t(kPortableSymbolLimit));
      if (!hasEnd) {
        EXPECT_EQ(threaded.result, kDecodeInputArea) << "stopped by the input bound";
      }
    }
  }
}

// Short of the symbol limit the decoders agree on every chunk (decoders.h),
// also on one that runs into the input bound: the same bytes, count and
// result (kDecodeInputArea).
TEST(Decoders, AgreeWhenStoppedByTheInputBound) {
  const std::vector<std::pair<std::string, std::vector<SymbolCode>>> tables = {
      {"empty source list: zeros are 8-bit codes", EncoderListFor({})},
      {"zeros are a 9-bit code (descend, then 1 bit)", kLong9},
  };
  for (const auto& [name, list] : tables) {
    SCOPED_TRACE(name);
    DecodeHarness harness(BuiltTable(list));
    const Bytes zeros(kDecodeInputArea, 0x00);
    const Decoded portable = harness.Run(CCodec_Decode, zeros);
    const Decoded threaded = harness.Run(ThreadedDecode, zeros);
    ASSERT_LT(portable.count, uint32_t(kPortableSymbolLimit));
    EXPECT_EQ(threaded.result, kDecodeInputArea);
    EXPECT_EQ(portable, threaded);
    EXPECT_EQ(harness.Run(FastDecode, zeros), threaded);
  }
}

} // namespace
