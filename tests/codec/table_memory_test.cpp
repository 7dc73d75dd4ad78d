// SPDX-License-Identifier: MIT
// The decode table's storage: a fast table that cannot be had is a table
// failure (26 at the command line), and a table built again for another list
// no longer offers the fast table of the list before.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstdio>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Two codes for 'a' and 'b' the other way round: a chunk of one read with
// the other's table gives other bytes.
const std::vector<SymbolCode> kListA = Codes({{'a', "0"}, {'b', "10"}, {kEndSymbol, "11"}});
const std::vector<SymbolCode> kListB = Codes({{'b', "0"}, {'a', "10"}, {kEndSymbol, "11"}});

TEST(DecodeTableMemory, FastTableThatCannotBeHadIsATableFailure) {
  DecodeTable table;
  ASSERT_FALSE(CCodec_BuildTable(static_cast<uint16_t>(kListA.size()), kEndSymbol, kListA.data(), table));
  {
    AllocationFailures failures(0);
    const Error e = CCodec_BuildFastTable(table);
    EXPECT_EQ(e.kind, ErrorKind::kTableMemory) << "not the work buffer's failure: the table is what is missing";
  }
  EXPECT_FALSE(table.fastReady);
  // The whole-buffer decode likewise: the fast decoder takes one allocation
  // more than the threaded one, its table, and its failure is one more
  // table failure.
  const Bytes squish = SquishInMemory(Text("abba"));
  auto tableFailures = [&](DecoderKind decoder) {
    int failures = 0;
    for (int allowed = 0; allowed < 16; ++allowed) {
      Bytes out;
      AllocationFailures failing(allowed);
      const Error e = Decode(squish, out, DecodeOptions{.decoder = decoder});
      if (!e) return failures;
      failures += e.kind == ErrorKind::kTableMemory;
    }
    ADD_FAILURE() << "still failing with 16 allocations allowed";
    return failures;
  };
  EXPECT_EQ(tableFailures(DecoderKind::kFast), tableFailures(DecoderKind::kThreaded) + 1);
}

// The fast table holds what the pages held when it was made; once the pages
// are built again for another list it is stale, and a fast decode must not
// read it.
TEST(DecodeTableRebuild, FastTableOfTheListBeforeIsNotUsed) {
  ScratchDir dir;
  const Bytes chunkB = PackChunk(kListB, Text("ab"));
  WriteFile(dir / "chunk", chunkB);
  auto decode = [&](const DecodeTable& table, Bytes& out) {
    DecodeRun run;
    FILE* squish = std::fopen((dir / "chunk").c_str(), "rb");
    if (!squish) throw std::runtime_error("cannot open the chunk");
    const int dest = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (dest < 0) throw std::runtime_error("cannot create the destination");
    if (Error e = Unsquish_Open(squish, dest, run)) return e;
    const Error e = Unsquish_Chunks(run, table, {.decoder = DecoderKind::kFast});
    out = ReadFile(dir / "out");
    return e;
  };

  DecodeTable table;
  ASSERT_FALSE(CCodec_BuildTable(static_cast<uint16_t>(kListA.size()), kEndSymbol, kListA.data(), table));
  ASSERT_FALSE(CCodec_BuildFastTable(table));
  ASSERT_FALSE(CCodec_BuildTable(static_cast<uint16_t>(kListB.size()), kEndSymbol, kListB.data(), table));
  EXPECT_FALSE(table.fastReady) << "the rebuilt table still offers the fast table of the list before";
  Bytes out;
  const Error stale = decode(table, out);
  EXPECT_EQ(stale.kind, ErrorKind::kTableMemory) << "decoded with the fast table of the list before";
  EXPECT_TRUE(out.empty()) << "wrote " << out.size() << " bytes";

  ASSERT_FALSE(CCodec_BuildFastTable(table));
  EXPECT_FALSE(decode(table, out));
  EXPECT_EQ(out, Text("ab"));
}

} // namespace
