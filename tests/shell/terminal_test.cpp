// End-to-end tests of what a user watching the run sees: every text reaches
// its stream when it is printed, not when the run ends; and on a terminal a
// run of a second or more shows a status line on standard error (bytes done,
// MB/s, time left), erased at the end, never on standard output, and not at
// all with TRELK_PROGRESS=0 or when standard error is no terminal. The
// terminal is a pseudo-terminal the test owns (stream_run.h); the long runs
// come from a pipe the test feeds slowly.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

#include "support/cli_cases.h"
#include "support/stream_run.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// What standard output of `pid` holds so far.
std::string OutputSoFar(pid_t pid) {
  const int fd = open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

// Standard output goes to a file, where a buffered text would wait for the
// run's end: each must be there while the run is still at its next step.
TEST(Texts, EachTextIsOutWhenPrinted) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  {
    TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
    const bool packing = run.WaitUntil([&] { return FileSize(dir / "s.sq") > off_t(kLongestHeader); });
    const std::string soFar = OutputSoFar(run.pid());
    const RunResult r = run.Wait();
    ASSERT_TRUE(packing) << "the run ended before it wrote a chunk: " << r.status << r.out << r.err;
    EXPECT_EQ(r.status, 54);
    EXPECT_EQ(soFar, kEncodeProgress + "\nEncoding file...\n");
  }
  TrelkRun run({"ok", "D", "s.sq", "o"}, dir.path());
  const bool decoding = run.WaitUntil([&] { return FileSize(dir / "o") > 0; });
  const std::string soFar = OutputSoFar(run.pid());
  const RunResult r = run.Wait();
  ASSERT_TRUE(decoding) << "the run ended before it wrote: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 54);
  EXPECT_EQ(soFar, "Decoding s.sq into o...\n");
}

struct ProgressCase {
  std::string name;
  std::vector<std::string> words;
  Bytes (*input)();           // what the slow pipe delivers
  std::chrono::milliseconds pause;
  bool terminal;              // standard error a terminal
  std::vector<std::string> env;
  bool line;                  // a status line is expected
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// 5 MiB that do not compress: the squish file is as long as the source.
Bytes Source() { return RandomBytes(5u << 20, 17); }
Bytes Squish() { return SquishInMemory(Source()); }
Bytes SmallSource() { return Text("hello world\n"); }

const ProgressCase kProgressCases[] = {
    {"encode_from_a_slow_pipe", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400), true, {}, true},
    {"encode_with_TRELK_PROGRESS_0", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400), true,
     {"TRELK_PROGRESS=0"}, false},
    {"encode_standard_error_no_terminal", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400),
     false, {}, false},
    {"encode_a_short_run", {"ok", "e", "/dev/stdin", "s.sq"}, SmallSource, std::chrono::milliseconds(0), true, {},
     false},
    {"decode_from_a_slow_pipe", {"ok", "f", "/dev/stdin", "o"}, Squish, std::chrono::milliseconds(600), true, {}, true},
    {"time_a_decoder_from_a_slow_pipe", {"ok", "Dt", "/dev/stdin"}, Squish, std::chrono::milliseconds(600), true, {},
     true},
};

class Progress : public testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, StatusLine) {
  const ProgressCase& c = GetParam();
  ScratchDir dir;
  const Bytes input = c.input();
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = RunStreams(c.words, dir.path(),
                                 {.stdinBytes = input, .stdinPause = c.pause, .stderrTerminal = c.terminal, .env = c.env});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 54) << r.out << r.err;
  // Standard output holds the texts alone.
  if (c.words[1] == "e") {
    EXPECT_EQ(r.out, EncodeOutput("/dev/stdin", c.input == SmallSource ? SmallSource() : Source()));
  } else {
    EXPECT_TRUE(r.out.starts_with("Decoding /dev/stdin")) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  }
  if (!c.line) {
    EXPECT_EQ(r.err, "");
    return;
  }
  // Each drawing goes back to the line's start and erases what the last one
  // left; the line is erased before a text and at the end.
  const std::regex drawing(R"(\r\d+\.\d MB( of \d+\.\d MB)?, \d+\.\d MB/s(, \d+:\d\d left)?\x1b\[K)");
  const std::regex whole(R"(((\r\d+\.\d MB( of \d+\.\d MB)?, \d+\.\d MB/s(, \d+:\d\d left)?\x1b\[K)+\r\x1b\[K)+)");
  EXPECT_TRUE(std::regex_match(r.err, whole)) << testing::PrintToString(r.err);
  const auto drawings = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), drawing), std::sregex_iterator());
  EXPECT_GE(drawings, 1);
  EXPECT_LE(drawings, 10 * seconds + 1) << "drawn more than ten times a second";
}

INSTANTIATE_TEST_SUITE_P(Runs, Progress, testing::ValuesIn(kProgressCases),
                         [](const testing::TestParamInfo<ProgressCase>& test) { return test.param.name; });

} // namespace
