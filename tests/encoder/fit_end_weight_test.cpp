// SPDX-License-Identifier: MIT
// The fit weighs the end code by the number of chunks it ends. A source of
// exactly k blocks has k chunks (no empty chunk after a full last block), so
// a fit that counted one chunk more would favour the end code over byte
// values of the same count and give another code.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Byte values 1..255 once each, then 16,129 zero bytes: one block. The tree
// gives the 256 symbols of count 1 (the end code among them) codes of 9 bits
// under 128 prefixes, more pages than the table has, so the code is fitted;
// the end code's weight there is 1, the same as each of the 255 values. The
// squish file (tests/data/fitted_16384.sq) was written by the program and
// checked for that weight.
TEST(FitCode, EndCodeOfAWholeBlockSourceWeighsOneChunk) {
  Bytes source;
  for (int v = 1; v <= 255; ++v) source.push_back(static_cast<uint8_t>(v));
  source.resize(kBlockBytes, 0);
  ASSERT_FALSE(FitCode_Fits(TreeListFor(source).data(), kSymbolCount)) << "the case does not reach the fit";

  // Tied with the 255 values, the end code comes after them, so its code is
  // one of the longest; a weight of 2 would put it right after the zeros.
  const std::vector<SymbolCode> list = EncoderListFor(source);
  uint8_t longest = 0;
  for (const SymbolCode& e : list) longest = std::max(longest, e.length);
  EXPECT_EQ(CodeOf(list, kEndSymbol).length, longest);

  const Bytes squish = SquishInMemory(source);
  ExpectGolden("fitted_16384.sq", squish);
  Bytes back;
  ASSERT_FALSE(Decode(squish, back));
  EXPECT_TRUE(back == source);

  // The program writes the same file.
  ScratchDir dir;
  WriteFile(dir / "src", source);
  ASSERT_EQ(RunTrelk({"ok", "e", "src", "s.sq"}, dir.path()).status, 54);
  EXPECT_TRUE(ReadFile(dir / "s.sq") == squish) << "the program and the whole-buffer encode differ";
}

} // namespace
