// SPDX-License-Identifier: MIT
// The blocks of a source: what the encoding pass reads from a file and what
// the whole-buffer encode, the tests and the benchmarks walk in memory.
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

TEST(FormatBlocks, SizesAtTheBoundaries) {
  constexpr size_t B = kBlockBytes;
  const struct {
    size_t size;
    std::vector<size_t> blocks;
  } cases[] = {
      {0, {0}}, // an empty source is one empty block
      {1, {1}},
      {B - 1, {B - 1}},
      {B, {B}}, // a whole block, with no empty one after it
      {B + 1, {B, 1}},
      {3 * B, {B, B, B}},
      {3 * B + 5, {B, B, B, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes");
    const Bytes source = RandomBytes(c.size, 1);
    std::vector<size_t> sizes;
    size_t next = 0;
    for (std::span<const uint8_t> block : Format_Blocks(source)) {
      sizes.push_back(block.size());
      if (!block.empty()) {
        EXPECT_EQ(block.data(), source.data() + next) << "blocks in order, back to back";
      }
      next += block.size();
    }
    EXPECT_EQ(sizes, c.blocks);
    EXPECT_EQ(Format_BlockCount(c.size), c.blocks.size());
  }
}

} // namespace
