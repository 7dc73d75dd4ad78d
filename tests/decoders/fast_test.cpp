// SPDX-License-Identifier: MIT
// What only the fast decoder has: the hand-over from its fast loop to the
// code-at-a-time walk near the input bound, its lanes (started at guessed
// bits from the previous chunk's length: inside a code or not, in step or
// not, before or after the end code, past a short chunk, with a scratch
// that fills), entries that no code fills met inside a lookup, and its
// table as the caller's own object, so that two threads decode at once. Everywhere the
// threaded decoder is the reference; the shared cases are in
// agreement_test.cpp and decoder_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "decoders/decode_harness.h"
#include "common/cpu_features_testing.h"
#include "support/test_support.h"

namespace {

using namespace trelk_test;

// Codes of 1 to 19 bits in a chain, the end code on `endLength` bits.
std::vector<SymbolCode> Chain(int endLength) {
  std::vector<uint16_t> symbols;
  for (int k = 0; k < 20; ++k) symbols.push_back(static_cast<uint16_t>(k + 1 == endLength ? kEndSymbol : 'A' + k));
  return ChainList(symbols);
}

// Random symbols of `list`, then 'A' (1 bit) until the end code starts at bit
// `endAt` of the chunk.
Bytes SymbolsEndingAt(const std::vector<SymbolCode>& list, size_t endAt, uint32_t salt) {
  std::mt19937 rng(salt);
  std::vector<const SymbolCode*> bytes;
  for (const auto& e : list)
    if (e.symbol != kEndSymbol) bytes.push_back(&e);
  Bytes symbols;
  size_t bits = 0;
  while (bits + 40 < endAt) {
    const SymbolCode* e = bytes[rng() % bytes.size()];
    symbols.push_back(static_cast<uint8_t>(e->symbol));
    bits += e->length;
  }
  symbols.insert(symbols.end(), endAt - bits, 'A');
  return symbols;
}

TEST(FastDecoder, EndCodeAtEveryBitNearTheInputBound) {
  // The chunk fills the input area, which ends flush against an unreadable
  // page. End codes starting in the last 14 bytes of the area: the fast loop
  // has handed over before them, the last ones are past the bound. Up to
  // kChunkMaxBytes the chunk decodes; beyond, all stop where the threaded
  // decoder stops.
  for (int endLength : {2, 19}) {
    const std::vector<SymbolCode> list = Chain(endLength);
    DecodeHarness harness(BuiltTable(list));
    for (size_t endAt = 8 * (kDecodeInputArea - 14); endAt < 8 * kDecodeInputArea; ++endAt) {
      SCOPED_TRACE(std::to_string(endLength) + "-bit end code at bit " + std::to_string(endAt));
      const Bytes symbols = SymbolsEndingAt(list, endAt, static_cast<uint32_t>(endAt));
      Bytes chunk = PackChunk(list, symbols);
      chunk.resize(std::min<size_t>(chunk.size(), kDecodeInputArea));
      const Decoded threaded = harness.Run(ThreadedDecode, chunk);
      ASSERT_EQ(harness.Run(FastDecode, chunk), threaded);
      if (chunk.size() <= kChunkMaxBytes) {
        EXPECT_EQ(threaded.out, symbols);
        EXPECT_EQ(threaded.result, chunk.size() + 1);
      } else {
        EXPECT_EQ(threaded.result, kDecodeInputArea);
      }
    }
  }
}

uint32_t SplitBit(const std::vector<SymbolCode>& list) {
  auto table = std::make_unique<FastTable>();
  if (FastTable_Build(list.data(), static_cast<uint16_t>(list.size()), kEndSymbol, *table)) return 0;
  return table->splitBit;
}

TEST(FastDecoder, SecondStreamAtTheInputBound) {
  // Only 12-bit codes fit a lookup, so the split is 12 bits a code, half
  // the input area, where lane 2 starts (no previous chunk). The part
  // before it is 13-bit codes, each a walk through the pages, while lanes 2
  // and 3 take three codes a lookup and meet a 64-bit code after every
  // three: lane 3 reaches the input bound long before lane 0 reaches lane 1,
  // and in the last bytes walks a 64-bit code and starts again, at every
  // phase of the pattern there.
  const SymbolCode a = Code('a', "100000000000"), b = Code('b', "100000000001"), c = Code('c', "100000000010");
  const SymbolCode d = Code('d', "0100000000000"), e = Code('e', "0010" + std::string(60, '0'));
  const std::vector<SymbolCode> list = {a, b, c, d, e, Code(kEndSymbol, "0001" + std::string(60, '0'))};
  const uint32_t split = SplitBit(list);
  ASSERT_EQ(split, 12 * kBlockBytes / 2);
  DecodeHarness harness(BuiltTable(list));
  for (int shift = 0; shift < 50; ++shift) {
    SCOPED_TRACE("shift " + std::to_string(shift));
    BitWriter writer;
    writer.Put(a);
    writer.Put(b);
    while (writer.bits() < split) writer.Put(d); // 2 * 12 + 7560 * 13 bits: the split exactly
    ASSERT_EQ(writer.bits(), split);
    for (int k = 0; k < shift; ++k) writer.Put(c);
    while (writer.bits() < 8 * kDecodeInputArea) {
      writer.Put(a);
      writer.Put(b);
      writer.Put(c);
      writer.Put(e);
    }
    Bytes chunk = writer.Finish();
    chunk.resize(kDecodeInputArea);
    const Decoded threaded = harness.Run(ThreadedDecode, chunk);
    ASSERT_EQ(threaded.result, kDecodeInputArea);
    ASSERT_EQ(harness.Run(FastDecode, chunk), threaded);
  }
}

TEST(FastDecoder, LaneRestartedAtItsBoundAfterALongCode) {
  // A lane whose last lookup before a test is slow walks one code through
  // the pages and starts again; here that code is 64 bits, after three full
  // lookups and before four more, so the restart lands as far past the
  // lane's bound as it can. Cycles of seven 12-bit codes and a 64-bit one
  // run to the end of the input area, which ends flush against an
  // unreadable page, after a lead-in of every length mod a cycle: in some
  // the last lane stands at its bound when it meets a long code. Any lane
  // started out of step falls into step at the first long code (a code of
  // ones ended by a zero: every tail of its run of ones is a code too).
  // Every build, two hints: the chunk's own length, and one that starts
  // the last scalar lane about 256 bytes before the end.
  const SymbolCode a = Code('a', "000000000000"), b = Code('b', "000000000001"), c = Code('c', "000000000010");
  const SymbolCode two = Code('2', "01"), three = Code('3', "001");
  const SymbolCode longCode = Code('e', std::string(63, '1') + "0");
  std::vector<SymbolCode> list = {a, b, c, two, three, longCode, Code(kEndSymbol, std::string(64, '1')),
                                  Code('d', "000000000011"), Code('f', "10"), Code('g', "110"), Code('h', "1110")};
  uint16_t next = 0x80;
  for (size_t zeros = 3; zeros <= 9; ++zeros) list.push_back(Code(next++, std::string(zeros, '0') + "1"));
  for (size_t ones = 4; ones < 63; ++ones) list.push_back(Code(next++, std::string(ones, '1') + "0"));
  DecodeHarness harness(BuiltTable(list));
  const uint32_t nearTheEnd = 8 * (kDecodeInputArea - 256) / 6;
  constexpr size_t kCycleBits = 7 * 12 + 64;
  for (size_t lead = 2; lead < 2 + kCycleBits; ++lead) {
    BitWriter writer;
    if (lead % 2 == 1) writer.Put(three);
    while (writer.bits() < lead) writer.Put(two);
    while (writer.bits() < 8 * kDecodeInputArea) {
      for (const SymbolCode* e : {&a, &b, &c, &a, &b, &c, &a, &longCode}) writer.Put(*e);
    }
    Bytes chunk = writer.Finish();
    chunk.resize(kDecodeInputArea);
    const Decoded threaded = harness.Run(ThreadedDecode, chunk);
    ASSERT_EQ(threaded.result, kDecodeInputArea);
    for (CpuBuild build : CpuBuilds()) {
      BuildInUse use(build);
      for (uint32_t hint : {kDecodeInputArea, nearTheEnd}) {
        SCOPED_TRACE("lead-in of " + std::to_string(lead) + " bits, " + BuildName(build) + " build, hint " +
                     std::to_string(hint));
        ASSERT_EQ(harness.Run(FastDecode, chunk, kDecodeInputArea, 0, 0x5a, hint), threaded);
      }
    }
  }
}

TEST(FastDecoder, EndCodeAroundTheSplit) {
  // With no previous chunk, lane 2 starts at the split bit: inside the end
  // code, at it, just after it in the bits that fill the last byte, or in
  // the bytes after the chunk, and a few codes before the end.
  for (int endLength : {2, 19}) {
    const std::vector<SymbolCode> list = Chain(endLength);
    const uint32_t split = SplitBit(list);
    ASSERT_GT(split, 100u);
    DecodeHarness harness(BuiltTable(list));
    for (size_t endAt = split - 60; endAt < split + 40; ++endAt) {
      SCOPED_TRACE(std::to_string(endLength) + "-bit end code at bit " + std::to_string(endAt) + ", split " +
                   std::to_string(split));
      const Bytes symbols = SymbolsEndingAt(list, endAt, static_cast<uint32_t>(endAt));
      const Bytes chunk = PackChunk(list, symbols);
      const Decoded fast = harness.RunTwice(FastDecode, chunk, kDecodeInputArea);
      ASSERT_EQ(fast.out, symbols);
      ASSERT_EQ(fast.result, chunk.size() + 1);
    }
  }
}

TEST(FastDecoder, SecondStreamInStepOrNot) {
  // The empty source's list: 255 byte values of 8 bits, 9 bits for the last
  // byte value and the end. The split is a whole byte, so the lanes start in
  // step with codes of 8 bits; one 9-bit code first puts every later code
  // one bit off, and the lanes stay out of step until they read a 9-bit
  // code by chance.
  const std::vector<SymbolCode> list = EncoderListFor({});
  uint8_t nineBits = 0;
  for (const auto& e : list)
    if (e.length == 9 && e.symbol != kEndSymbol) nineBits = static_cast<uint8_t>(e.symbol);
  ASSERT_EQ(SplitBit(list) % 8, 0u);
  DecodeHarness harness(BuiltTable(list));
  std::mt19937 rng(9);
  for (bool offByOne : {false, true}) {
    SCOPED_TRACE(offByOne ? "one bit out of step" : "in step");
    Bytes symbols(kBlockBytes);
    for (auto& s : symbols)
      do s = static_cast<uint8_t>(rng()); while (s == nineBits);
    if (offByOne) symbols[0] = nineBits;
    const Bytes chunk = PackChunk(list, symbols);
    const Decoded fast = harness.RunTwice(FastDecode, chunk, kDecodeInputArea);
    EXPECT_EQ(fast.out, symbols);
    EXPECT_EQ(fast.result, chunk.size() + 1);
  }
}

TEST(FastDecoder, LanesFromAnyPreviousLength) {
  // The previous chunk's length places lanes 1-3 at 2, 4 and 6 bits per
  // byte of it: a sweep of lengths puts them at every bit inside codes; a
  // length past the chunk puts them after its end code (a short last
  // chunk); a chunk that runs to the input bound on short codes fills a
  // lane's scratch before its part ends. Every hint gives what the threaded
  // decoder gives, in every build the processor has (the vector build's 32
  // lanes sit at every 32nd of the length instead).
  const Bytes alice = CorpusFile("alice29.txt");
  const std::vector<SymbolCode> text = EncoderListFor(alice);
  const std::vector<SymbolCode> chain = Chain(19);
  const std::vector<SymbolCode> deep = RandomCompleteList(21, 40, 0.9);
  struct Case {
    std::string name;
    const std::vector<SymbolCode>* list;
    Bytes chunk;
  };
  const Bytes block(alice.begin(), alice.begin() + kBlockBytes);
  const Case cases[] = {
      {"a block of text", &text, PackChunk(text, block)},
      {"the last 700 bytes of text", &text, PackChunk(text, Bytes(alice.end() - 700, alice.end()))},
      {"codes of up to 40 bits", &deep, PackChunk(deep, SymbolSource(deep, 21).Take(kBlockBytes))},
      {"random bits on a chain of codes, no end code", &chain, RandomBytes(kDecodeInputArea, 22)},
  };
  for (CpuBuild build : CpuBuilds()) {
    BuildInUse use(build);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + ", " + BuildName(build) + " build");
      DecodeHarness harness(BuiltTable(*c.list));
      const Decoded threaded = harness.Run(ThreadedDecode, c.chunk);
      const uint32_t size = static_cast<uint32_t>(std::min<size_t>(c.chunk.size(), kChunkMaxBytes));
      std::vector<uint32_t> hints = {0, 1, 127, 128, 512, 513, size / 4, size / 2, 2 * size, kChunkMaxBytes,
                                     4 * kChunkMaxBytes, UINT32_MAX};
      for (uint32_t d = 0; d < 12; ++d) hints.push_back(size - 6 + d);
      for (uint32_t hint : hints) {
        SCOPED_TRACE("previous length " + std::to_string(hint));
        ASSERT_EQ(harness.Run(FastDecode, c.chunk, kDecodeInputArea, 0, 0x5a, hint), threaded);
      }
    }
  }
}

TEST(FastDecoder, ListsWithUnfilledEntries) {
  // Codes taken out of complete lists leave entries that read as end
  // actions, on the root page and on deeper ones, met at any bit of a lookup.
  struct Case {
    std::string name;
    uint32_t salt;
    int maxBits;
    size_t every; // every n-th code dropped
  };
  const Case cases[] = {
      {"up to 10 bits, every 2nd code gone", 1, 10, 2},
      {"up to 16 bits, every 7th", 2, 16, 7},
      {"up to 40 bits, every 5th", 3, 40, 5},
      {"up to 64 bits, every 3rd", 4, 64, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<SymbolCode> complete = RandomCompleteList(c.salt, c.maxBits, 0.6);
    std::vector<SymbolCode> list;
    for (size_t i = 0; i < complete.size(); ++i)
      if (i % c.every != 0 || complete[i].symbol == kEndSymbol) list.push_back(complete[i]);
    DecodeHarness harness(BuiltTable(list));
    // The kept codes' symbols, then random bytes of two lengths.
    std::vector<uint8_t> kept;
    for (const auto& e : list)
      if (e.symbol != kEndSymbol) kept.push_back(static_cast<uint8_t>(e.symbol));
    std::mt19937 rng(c.salt);
    Bytes symbols;
    for (int i = 0; i < 3000; ++i) symbols.push_back(kept[rng() % kept.size()]);
    const std::vector<Bytes> chunks = {PackChunk(list, symbols), RandomBytes(kDecodeInputArea, c.salt),
                                       RandomBytes(64, c.salt + 1)};
    for (size_t i = 0; i < chunks.size(); ++i) {
      SCOPED_TRACE("chunk " + std::to_string(i));
      const Decoded threaded = harness.Run(ThreadedDecode, chunks[i]);
      EXPECT_EQ(harness.Run(FastDecode, chunks[i]), threaded);
      if (i == 0) {
        EXPECT_EQ(threaded.out, symbols);
      }
    }
  }
}

TEST(FastDecoder, TwoThreadsWithTheirOwnTables) {
  struct Work {
    std::vector<SymbolCode> list;
    Bytes symbols, chunk, input;
    DecodeTable table;
    int good = 0;
  };
  Work work[2];
  const Bytes alice = CorpusFile("alice29.txt");
  work[0].list = EncoderListFor(alice);
  work[0].symbols.assign(alice.begin(), alice.begin() + kBlockBytes);
  work[1].list = RandomCompleteList(5, 24, 0.6);
  work[1].symbols = SymbolSource(work[1].list, 5).Take(kBlockBytes);
  for (Work& w : work) {
    ASSERT_FALSE(CCodec_BuildTable(static_cast<uint16_t>(w.list.size()), kEndSymbol, w.list.data(), w.table));
    ASSERT_FALSE(CCodec_BuildFastTable(w.table));
    w.chunk = PackChunk(w.list, w.symbols);
    w.input = w.chunk;
    w.input.resize(kDecodeInputArea);
  }
  auto decodeMany = [](Work* w) {
    Bytes output(kDecodeOutputArea);
    for (int i = 0; i < 300; ++i) {
      uint32_t count = 0;
      const uint16_t result = FastDecode(w->table, w->input.data(), output.data(), &count,
                                         static_cast<uint32_t>(w->chunk.size()));
      w->good += result == w->chunk.size() + 1 && count == w->symbols.size() &&
                 std::equal(w->symbols.begin(), w->symbols.end(), output.begin());
    }
  };
  std::thread other(decodeMany, &work[1]);
  decodeMany(&work[0]);
  other.join();
  EXPECT_EQ(work[0].good, 300);
  EXPECT_EQ(work[1].good, 300);
}

} // namespace
