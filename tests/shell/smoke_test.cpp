/*
 * Encodes each corpus file by command line, then checks that d and D both restore it.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"

using namespace trelk_test;

TEST(Smoke, CorpusRoundTripsThroughBothDecoders) {
  ScratchDir dir;
  for (const auto& file : CorpusFiles()) {
    ASSERT_EQ(RunTrelk({"ok", "e", file, "f.sq"}, dir.path()).status, 54);
    // A mismatch ends the test, so the decoders only see bytes the in-memory encoder also gives.
    ASSERT_EQ(ReadFile(dir / "f.sq"), SquishInMemory(ReadFile(file))) << file;
    for (const char* command : {"d", "D"}) {
      ASSERT_EQ(RunTrelk({"ok", command, "f.sq", "f.out"}, dir.path()).status, 54);
      EXPECT_EQ(ReadFile(dir / "f.out"), ReadFile(file)) << file << " " << command;
    }
  }
}
