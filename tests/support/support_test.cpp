// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "support/test_support.h"

using namespace trelk_test;

// The round trips and the differential tests run over the corpus; without it
// they pass having checked nothing. A checkout on its own has no corpus, so
// there this only skips, naming the option; the project's test command sets
// TRELK_REQUIRE_CORPUS, and then a missing corpus fails.
TEST(Support, CorpusIsThere) {
  if (CorpusFiles().size() >= 7u) return;
  const char* required = std::getenv("TRELK_REQUIRE_CORPUS");
  if (required && *required && std::string(required) != "0")
    FAIL() << "no corpus files in " << TRELK_CORPUS_DIR << ", and TRELK_REQUIRE_CORPUS is set";
  GTEST_SKIP() << "no corpus files in " << TRELK_CORPUS_DIR
               << ": the tests on real files check nothing; configure with -DTRELK_CORPUS_DIR=<folder>";
}

// A run of the binary has only its three standard descriptors, whatever the
// test program holds open: a test that looks at what the child has open
// (CliSignals) must find only what the child opened itself.
TEST(Support, RunClosesInheritedDescriptors) {
  ScratchDir dir;
  WriteFile(dir / "held", std::string("x"));
  const int held = open((dir / "held").c_str(), O_RDONLY); // inherited: no close-on-exec
  ASSERT_GE(held, 3);
  const std::string fd = std::to_string(held);
  const RunResult r = RunTrelk({"-c", "for fd in 0 1 2 " + fd + "; do test -e /proc/$$/fd/$fd && echo $fd; done; exit 0"},
                               dir.path(), {.program = "/bin/sh"});
  close(held);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0\n1\n2\n") << "descriptor " << fd << " of the test program is open in the child";
}
