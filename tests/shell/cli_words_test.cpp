// SPDX-License-Identifier: MIT
// The command words: the warning when `ok` is missing (254) and the usage
// text for `?`, a wrong word count or an unknown command (51); `--help` and
// `--version` alone answer with 0. No file is made or changed.
#include <gtest/gtest.h>

#include "support/cli_cases.h"
#include "trelk/trelk.h"

using namespace trelk_test;

namespace {

// Builds the table that CliWords runs, each row a whole command line with the status and text it
// must give. The rows pin an order of checks: first the word `ok`, then the command, then the word
// count. A command that isn't known, or none at all, puts kNotUnderstood before the usage, while a
// known command with the wrong number of words gets the usage alone: {"ok", "E", "a", "b"} expects
// both texts, {"ok", "e", "a"} only the second.
std::vector<CliCase> WordCases() {
  const Bytes a = Text("file a\n"), b = Text("file b\n");
  // A well-formed squish file, so a decode row ends with 51 because of its words and not because
  // its input is damaged.
  const Bytes textSquish = SquishInMemory(Text("hello world\n"));
  const std::string& warning = WarningText();
  const std::string& usage = UsageText();
  // Designated initializers must keep the order in which CliCase declares its fields, so a new row
  // has to name them in the order used here; fields may be left out but not swapped.
  return {
      // ---- warning (254): the word `ok` missing or miscased ----
      {.name = "no words", .words = {}, .status = 254, .out = warning},
      {.name = "no ok", .words = {"e", "a", "b"}, .files = {{"a", a}}, .status = 254, .out = warning,
       .absent = {"b"}},
      {.name = "OK in capitals", .words = {"OK", "e", "a", "b"}, .files = {{"a", a}}, .status = 254,
       .out = warning, .absent = {"b"}},
      {.name = "help with a further word", .words = {"--help", "x"}, .status = 254, .out = warning},
      {.name = "version after ok", .words = {"ok", "--version"}, .status = 51, .out = kNotUnderstood + usage},
      {.name = "help in capitals", .words = {"--HELP"}, .status = 254, .out = warning},

      // ---- the two words every program answers (0) ----
      {.name = "help", .words = {"--help"}, .status = 0, .out = usage},
      {.name = "version", .words = {"--version"}, .status = 0, .out = "trelk " + std::string(trelk::Version()) + "\n"},

      // ---- usage (51) ----
      {.name = "ok alone", .words = {"ok"}, .status = 51, .out = kNotUnderstood + usage},
      {.name = "question mark prints the usage", .words = {"ok", "?"}, .status = 51, .out = usage},
      {.name = "question mark ignores further words", .words = {"ok", "?", "x", "y"}, .status = 51, .out = usage},
      {.name = "capital E", .words = {"ok", "E", "a", "b"}, .files = {{"a", a}}, .status = 51,
       .out = kNotUnderstood + usage, .absent = {"b"}},
      {.name = "DT in capitals", .words = {"ok", "DT", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kNotUnderstood + usage},
      {.name = "unknown command x", .words = {"ok", "x", "a", "b"}, .files = {{"a", a}}, .status = 51,
       .out = kNotUnderstood + usage, .absent = {"b"}},
      {.name = "e with one word", .words = {"ok", "e", "a"}, .files = {{"a", a}}, .status = 51, .out = usage},
      {.name = "e with three words", .words = {"ok", "e", "a", "b", "c"}, .files = {{"a", a}, {"b", b}},
       .status = 51, .out = usage, .absent = {"c"}},
      {.name = "d with one word", .words = {"ok", "d", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = usage},
      {.name = "d with three words", .words = {"ok", "d", "s.sq", "o", "x"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = usage, .absent = {"o", "x"}},
      {.name = "D with one word", .words = {"ok", "D", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = usage},
      {.name = "D with three words", .words = {"ok", "D", "s.sq", "o", "x"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = usage, .absent = {"o", "x"}},
      {.name = "dt with no word", .words = {"ok", "dt"}, .status = 51, .out = usage},
      {.name = "dt with two words", .words = {"ok", "dt", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = usage, .absent = {"o"}},
      {.name = "Dt with no word", .words = {"ok", "Dt"}, .status = 51, .out = usage},
      {.name = "f with one word", .words = {"ok", "f", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = usage},
      {.name = "ft with two words", .words = {"ok", "ft", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = usage, .absent = {"o"}},
      {.name = "F in capitals", .words = {"ok", "F", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kNotUnderstood + usage, .absent = {"o"}},
      {.name = "Dt with two words", .words = {"ok", "Dt", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = usage, .absent = {"o"}},
  };
}

// The two texts the case table expects, against the files that hold them.
TEST(CliTexts, WarningAndUsageAreTheirDataFiles) {
  ScratchDir dir;
  const RunResult warning = RunTrelk({}, dir.path());
  // EXPECT and not ASSERT, so a wrong status still lets the text and the second run be checked.
  EXPECT_EQ(warning.status, 254);
  ExpectGolden("warning.txt", warning.out);
  // `?` prints the usage with nothing before it. An unknown command would also end with 51, but
  // its output starts with kNotUnderstood and would not match the file.
  const RunResult usage = RunTrelk({"ok", "?"}, dir.path());
  EXPECT_EQ(usage.status, 51);
  ExpectGolden("usage.txt", usage.out);
}

class CliWords : public testing::TestWithParam<CliCase> {};

TEST_P(CliWords, Run) { RunCase(GetParam()); }

// gtest calls WordCases() while it registers the tests, before any of them runs and even if a
// filter leaves them all out. It also refuses two tests of the same name in a suite, so each row
// needs a name that stays distinct after CaseName() has turned it into a test name.
INSTANTIATE_TEST_SUITE_P(Cases, CliWords, testing::ValuesIn(WordCases()), CaseName());

} // namespace
