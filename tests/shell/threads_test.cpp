// SPDX-License-Identifier: MIT
// End-to-end tests of TRELK_THREADS: a whole number 1..1024 sets the thread
// count of `ok e` and `ok f`; anything else is ignored with one line on
// standard error; the other decode commands run one thread and do not read
// it. Every thread count writes the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "support/cli_cases.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

struct ThreadsCase {
  const char* value;
  bool accepted; // a count, or empty, which counts as unset
};

constexpr ThreadsCase kValues[] = {
    {"1", true},     {"4", true},     {"1024", true}, {"0", false},  {"1025", false},
    {"abc", false},  {"", true},      {"-2", false},  {"4x", false}, {" 4", false},
};

TEST(Threads, EveryCountWritesTheSameBytes) {
  const Bytes source = RepeatedText(3 << 20); // several pieces for the threads
  const Bytes squish = SquishInMemory(source);
  for (const ThreadsCase& c : kValues) {
    SCOPED_TRACE(std::string("TRELK_THREADS=\"") + c.value + "\"");
    const std::string warning =
        c.accepted ? "" : std::string("trelk: TRELK_THREADS=") + c.value + ": not a whole number from 1 to 1024; ignored\n";
    ScratchDir dir;
    WriteFile(dir / "src", source);
    const RunOptions run{.env = {std::string("TRELK_THREADS=") + c.value}};
    RunResult r = RunTrelk({"ok", "e", "src", "s.sq"}, dir.path(), run);
    EXPECT_EQ(r.status, 54);
    EXPECT_EQ(r.out, EncodeOutput("src", source));
    EXPECT_EQ(r.err, warning);
    EXPECT_TRUE(ReadFile(dir / "s.sq") == squish) << "the squish file differs";

    for (const char* command : kDecodeCommands) {
      SCOPED_TRACE(command);
      r = RunTrelk({"ok", command, "s.sq", "o"}, dir.path(), run);
      EXPECT_EQ(r.status, 54);
      EXPECT_EQ(r.out, DecodeOutput("s.sq", "o", source.size()));
      // Only the fast decoder runs on several threads and reads the setting.
      EXPECT_EQ(r.err, std::string(command) == "f" ? warning : "");
      EXPECT_TRUE(ReadFile(dir / "o") == source) << "the destination differs";
    }
  }
}

} // namespace
