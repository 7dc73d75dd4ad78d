// SPDX-License-Identifier: MIT
// The squish header: the writer's exact text, the round trip through the
// reader (which must leave the stream at the first packed byte, whatever
// that byte is), the spellings the reader accepts and the headers it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

std::string WriteHeader(const std::vector<SymbolCode>& list) {
  const Bytes header = HeaderBytes(list);
  return std::string(header.begin(), header.end());
}

// A read-only stream over `bytes`.
FILE* StreamOf(const std::string& bytes) {
  FILE* stream = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::rewind(stream);
  return stream;
}

struct Read {
  uint16_t result;
  std::vector<SymbolCode> list;
  int next; // the byte the stream stands at after the read (EOF at the end)
};

Read ReadHeader(const std::string& bytes) {
  FILE* stream = StreamOf(bytes);
  Read read{};
  // Storage that still holds something else (a reader must set every byte
  // of each entry it reads), and one spare entry after the room the list
  // has, to see a reader that stores past it.
  struct {
    CodeList list;
    SymbolCode spare;
  } storage;
  std::memset(static_cast<void*>(&storage), 0xff, sizeof storage);
  storage.spare.symbol = 0xbeef;
  read.result = HuffTree_ReadCodeList(stream, storage.list) ? 0 : 1;
  EXPECT_EQ(storage.spare.symbol, 0xbeef) << "reader stored past the list";
  if (read.result == 1) read.list.assign(storage.list.entries, storage.list.entries + storage.list.count);
  read.next = std::fgetc(stream);
  std::fclose(stream);
  return read;
}

void ExpectSameList(const std::vector<SymbolCode>& actual, const std::vector<SymbolCode>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(actual[i].symbol, expected[i].symbol);
    EXPECT_EQ(actual[i].length, expected[i].length);
    for (int j = 0; j < 8; ++j) EXPECT_EQ(actual[i].code[j], expected[i].code[j]) << "code byte " << j;
  }
}


// The small prefix code the reader tables below spell in different ways.
const std::vector<SymbolCode> kSmallList = Codes({{0, "0"}, {1, "10"}, {kEndSymbol, "11"}});
const char kSmallHeader[] = "3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n";

} // namespace

TEST(WriteCodeList, ExactText) {
  const std::vector<SymbolCode> list = Codes({
      {10, "00001010"},                 // 8 bits: one byte, with its leading 0
      {32, "010"},                      // 3 bits
      {200, "110000000"},               // 9 bits: two bytes
      {kEndSymbol, std::string(18, '1') + "0"}, // 19 bits: three bytes
      {7, std::string(64, '1')},        // 64 bits: all eight bytes
  });
  EXPECT_EQ(WriteHeader(list),
            "5\n"
            "   10 ( 8): 0a\n"
            "   32 ( 3): 40\n"
            "  200 ( 9): c0 00\n"
            "  256 (19): ff ff c0\n"
            "    7 (64): ff ff ff ff ff ff ff ff\n");
}

TEST(WriteCodeList, EncoderListHas257Lines) {
  std::vector<uint64_t> counts(kSymbolCount, 0);
  for (uint8_t b : CorpusFile("html")) ++counts[b];
  const std::string header = WriteHeader(TreeList(counts.data()));
  EXPECT_EQ(header.substr(0, 4), "257\n");
  EXPECT_EQ(std::count(header.begin(), header.end(), '\n'), 258);
}

TEST(WriteCodeList, OutputErrorIsAFailure) {
  // The list is larger than the stream's buffer, so the error shows both in
  // the middle of the list and in the final flush. The device is the
  // folder's own, never the machine's.
  ScratchDir dir;
  if (const std::string why = MakeDevice(dir / "full", kFullMajor, kFullMinor); !why.empty()) GTEST_SKIP() << why;
  FILE* full = std::fopen((dir / "full").c_str(), "wb");
  ASSERT_TRUE(full);
  const std::vector<SymbolCode> list = TreeList(std::vector<uint64_t>(kSymbolCount, 0).data());
  EXPECT_EQ(HuffTree_WriteCodeList(full, kSymbolCount, list.data()).kind, ErrorKind::kHeaderWrite);
  std::fclose(full);

  FILE* small = std::fopen((dir / "full").c_str(), "wb");
  ASSERT_TRUE(small);
  EXPECT_EQ(HuffTree_WriteCodeList(small, 3, kSmallList.data()).kind, ErrorKind::kHeaderWrite);
  std::fclose(small);
}

TEST(ReadCodeList, RoundTripLeavesTheStreamAtThePackedData) {
  std::vector<uint64_t> text(kSymbolCount, 0);
  for (uint8_t b : CorpusFile("alice29.txt")) ++text[b];
  std::vector<uint64_t> deep(kSymbolCount, 0); // Fibonacci counts: codes of up to 64 bits
  uint64_t a = 1, b = 1;
  for (int s = 0; s < 56; ++s) {
    deep[static_cast<size_t>(s)] = a;
    const uint64_t next = a + b;
    a = b;
    b = next;
  }
  const struct {
    const char* name;
    std::vector<SymbolCode> list;
  } lists[] = {
      {"alice29.txt", TreeList(text.data())},
      {"all counts zero", TreeList(std::vector<uint64_t>(kSymbolCount, 0).data())},
      {"codes up to 64 bits", TreeList(deep.data())},
      {"a 64-bit code", Codes({{0, "0"}, {kEndSymbol, std::string(64, '1')}})},
  };
  // First packed bytes that the reader could take for part of the header.
  const std::string firstPacked[] = {"\n", " ", "\t", "a", "0", std::string(1, '\0'), "\xff"};
  for (const auto& l : lists) {
    for (const std::string& packed : firstPacked) {
      SCOPED_TRACE(std::string(l.name) + ", packed data starting with byte " +
                   std::to_string(static_cast<uint8_t>(packed[0])));
      const Read read = ReadHeader(WriteHeader(l.list) + packed + "rest");
      ASSERT_EQ(read.result, 1);
      ExpectSameList(read.list, l.list);
      EXPECT_EQ(read.next, static_cast<uint8_t>(packed[0]));
    }
  }
}

TEST(ReadCodeList, AcceptsOtherSpacing) {
  const char* headers[] = {
      kSmallHeader,
      "3\n0 (1): 00\n1 (2): 80\n256 (2): c0\n",          // no padding
      "3\n0(1):00\n1(2):80\n256(2):c0\n",                // no blanks at all
      "3\n0\n(1):\n00\n1\t(2):\t80 256\n(\n2):\n\nc0\n", // broken at blanks, tabs
      "3\n0 (1): 0\n1 (2): 80\n256 (2): C0\n",           // one hex digit, upper case
      "  003\n00000 (01): 00\n00001 ( 2): 80\n00256 ( 2): c0\n", // leading zeros
  };
  for (const char* header : headers) {
    SCOPED_TRACE(header);
    const Read read = ReadHeader(std::string(header) + "P");
    ASSERT_EQ(read.result, 1);
    ExpectSameList(read.list, kSmallList);
    EXPECT_EQ(read.next, 'P');
  }
}

TEST(ReadCodeList, RefusesHeadersTheDecoderCannotUse) {
  // 258 well-formed entries: one more than the list has room for.
  std::string tooMany = "258\n";
  for (int i = 0; i < 258; ++i) {
    char line[40];
    std::snprintf(line, sizeof line, "%5d ( 9): %02x %02x\n", i % kSymbolCount, i >> 1, (i & 1) << 7);
    tooMany += line;
  }
  const struct {
    std::string header;
    const char* broken;
  } cases[] = {
      {"", "no count at all"},
      {"x\n", "count is not a number"},
      {"0\n", "count 0"},
      {"-3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "negative count"},
      {tooMany, "count 258, above the 257 symbols"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n", "ends after two of three entries"},
      {"3\n    0 [ 1]: 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "'[' for '('"},
      {"3\n    0  1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "no '('"},
      {"3\n    0 ( ): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "symbol with no length"},
      {"3\n    0\n", "symbol, then the end"},
      {"3\n    0 ( 1 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "no \"):\""},
      {"3\n    0 ( 1) 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "no ':'"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  257 ( 2): c0\n", "symbol 257"},
      {"3\n   -1 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "symbol -1"},
      {"3\n000000 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "six-digit symbol: only five are read"},
      {"3\n    0 (-1): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "length -1"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 (65): ff ff ff ff ff ff ff ff 80\n", "length 65"},
      {"3\n    0 (100): 00\n    1 ( 2): 80\n  256 ( 2): c0\n", "three-digit length: only two are read"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 9): c0\n", "second code byte missing at the end"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 9): c0 zz\n", "code byte not hexadecimal"},
      {"3\n    0 ( 1): 40\n    1 ( 2): 80\n  256 ( 2): c0\n", "bit set after a 1-bit code"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 9): c0 40\n", "bit set after a 9-bit code"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): 80\n", "two equal codes"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 00\n  256 ( 2): c0\n", "0 is the beginning of 00"},
      {"3\n    0 ( 0):\n    1 ( 2): 80\n  256 ( 2): c0\n", "empty code: the beginning of every code"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0", "no line end after the last entry"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0 \n", "blank before the last line end"},
      {"3\n    0 ( 1): 00\n    1 ( 2): 80\n  256 ( 2): c0\r\n", "\"\\r\\n\" as the last line end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broken);
    EXPECT_EQ(ReadHeader(c.header).result, 0);
  }
}
