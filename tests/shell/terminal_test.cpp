// SPDX-License-Identifier: MIT
// End-to-end tests of what a user watching the run sees: every text reaches
// its stream when it is printed, not when the run ends; and on a terminal a
// run of a second or more shows a status line on standard error (what it
// counts, MB/s, time left) in every long step, erased at the end and when a
// signal ends the run, never on standard output, and not at all with
// TRELK_PROGRESS=0 or when standard error is no terminal. With standard
// output on the same terminal, the line goes below a text without a line
// end, an error starts a line of its own, and standard output's bytes are
// those of any other run; an output that is a terminal is refused. The
// terminal is a pseudo-terminal the test owns (stream_run.h); the long runs
// come from a pipe the test feeds slowly, or from a large file with holes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "support/cli_cases.h"
#include "support/regex.h"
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

// One drawing of the status line, by what it counts.
const std::string kMB = R"(\d+\.\d MB)";
const std::string kRest = R"(, \d+\.\d MB/s(, \d+:\d\d left)?)";
const std::string kSourceLine = kMB + "( of " + kMB + ")? source" + kRest;
const std::string kWrittenLine = kMB + " written" + kRest;
const std::string kDecodedLine = kMB + " decoded, each chunk 100 times" + kRest;

struct ProgressCase {
  std::string name;
  std::vector<std::string> words;
  Bytes (*input)();           // what the slow pipe delivers
  std::chrono::milliseconds pause;
  bool terminal;              // standard error a terminal
  std::vector<std::string> env;
  const std::string* line;    // the status line expected, else null
};

void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// 5 MiB that do not compress: the squish file is as long as the source.
Bytes Source() { return RandomBytes(5u << 20, 17); }
Bytes Squish() { return SquishInMemory(Source()); }
Bytes SmallSource() { return Text("hello world\n"); }

const ProgressCase kProgressCases[] = {
    {"encode_from_a_slow_pipe", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400), true, {},
     &kSourceLine},
    {"encode_with_TRELK_PROGRESS_0", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400), true,
     {"TRELK_PROGRESS=0"}, nullptr},
    {"encode_standard_error_no_terminal", {"ok", "e", "/dev/stdin", "s.sq"}, Source, std::chrono::milliseconds(400),
     false, {}, nullptr},
    {"encode_a_short_run", {"ok", "e", "/dev/stdin", "s.sq"}, SmallSource, std::chrono::milliseconds(0), true, {},
     nullptr},
    {"decode_from_a_slow_pipe", {"ok", "f", "/dev/stdin", "o"}, Squish, std::chrono::milliseconds(600), true, {},
     &kWrittenLine},
    {"time_a_decoder_from_a_slow_pipe", {"ok", "Dt", "/dev/stdin"}, Squish, std::chrono::milliseconds(600), true, {},
     &kDecodedLine},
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
  const std::regex drawing("\r" + *c.line + R"(\x1b\[K)");
  const std::regex whole("((\r" + *c.line + R"(\x1b\[K)+\r\x1b\[K)+)");
  EXPECT_TRUE(std::regex_match(r.err, whole)) << testing::PrintToString(r.err);
  const auto drawings = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), drawing), std::sregex_iterator());
  EXPECT_GE(drawings, 1);
  EXPECT_LE(drawings, 10 * seconds + 1) << "drawn more than ten times a second";
}

INSTANTIATE_TEST_SUITE_P(Runs, Progress, testing::ValuesIn(kProgressCases),
                         [](const testing::TestParamInfo<ProgressCase>& test) { return test.param.name; });

// What a terminal that both streams reach showed, without the status line:
// its drawings below an unended text (the first starts with "\n", the
// erasing goes back up to that text's end) and those in place.
std::string WithoutStatusLine(const std::string& shown, const std::string& line) {
  const std::string drawings = "(\r" + line + R"(\x1b\[K)+)";
  const std::string below = std::regex_replace(shown, std::regex("\n" + drawings + R"(\r\x1b\[K\x1b\[A\x1b\[\d+G)"), "");
  return std::regex_replace(below, std::regex(drawings + R"(\r\x1b\[K)"), "");
}

// The count of a file and the copy of a pipe both happen while
// "Calculating byte frequencies..." waits for its line end: the status line
// is drawn below it and, once erased, the cursor stands just after its last
// dot (column 32 = 1 + the text's 31 characters), so the terminal shows the
// texts as always. Standard output's bytes are those of a run into a file.
TEST(SameTerminal, StatusLineBelowAnUnendedText) {
  ScratchDir dir;
  const Bytes source = Source();
  const RunResult r = RunStreams({"ok", "e", "/dev/stdin", "s.sq"}, dir.path(),
                                 {.stdinBytes = source, .stdinPause = std::chrono::milliseconds(400),
                                  .stderrTerminal = true, .stdoutTerminal = true});
  EXPECT_EQ(r.status, 54) << r.err;
  EXPECT_EQ(WithoutStatusLine(r.err, kSourceLine), EncodeOutput("/dev/stdin", source)) << testing::PrintToString(r.err);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nCalculating byte frequencies\\.\\.\\.\n\r" + kSourceLine +
                                                   R"(\x1b\[K(\r)" + kSourceLine + R"(\x1b\[K)*\r\x1b\[K\x1b\[A\x1b\[32G\nCreating Huff tree)")))
      << testing::PrintToString(r.err);
}

// A long count of a regular file (gigabytes of holes, on one thread) shows
// the line during the count; SIGINT then ends the run, and the line is
// erased before the run ends by it.
TEST(SameTerminal, CountOfAFileShowsTheLineAndASignalErasesIt) {
  ScratchDir dir;
  {
    std::ofstream big(dir / "holes");
  }
  ASSERT_EQ(truncate((dir / "holes").c_str(), off_t{16} << 30), 0); // more than a second of counting anywhere
  const RunResult r = RunStreams({"ok", "e", "holes", "s.sq"}, dir.path(),
                                 {.stderrTerminal = true, .stdoutTerminal = true, .signalAtStatusLine = SIGINT,
                                  .env = {"TRELK_THREADS=1"}});
  EXPECT_EQ(r.status, 128 + SIGINT) << testing::PrintToString(r.err);
  EXPECT_TRUE(std::regex_match(r.err, std::regex("\nCalculating byte frequencies\\.\\.\\.\n(\r" + kSourceLine +
                                                 R"(\x1b\[K)+\r\x1b\[K)")))
      << testing::PrintToString(r.err);
  EXPECT_FALSE(FileExists(dir / "s.sq"));
}

// An error after a text without a line end starts a line of its own: the
// line end is standard error's, so a run into a file prints what it always did.
TEST(SameTerminal, ErrorsOnALineOfTheirOwn) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "adir");
  WriteFile(dir / "one.sq", SquishInMemory(Text("hello world\n")));
  RunResult r = RunStreams({"ok", "e", "nosuch", "s.sq"}, dir.path(), {.stderrTerminal = true, .stdoutTerminal = true});
  EXPECT_EQ(r.status, 62);
  EXPECT_EQ(r.err, "\nCalculating byte frequencies...\nTrelk: Unable to process: nosuch\n"
                   "trelk: nosuch: No such file or directory\n");
  r = RunStreams({"ok", "f", "one.sq", "adir"}, dir.path(), {.stderrTerminal = true, .stdoutTerminal = true});
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(r.err, "Decoding one.sq into adir\nTrelk: Unable to write adir\ntrelk: adir: Is a directory\n");
  // Standard output elsewhere: its bytes as ever, the terminal shows the reason alone.
  r = RunStreams({"ok", "f", "one.sq", "adir"}, dir.path(), {.stderrTerminal = true});
  EXPECT_EQ(r.out, "Decoding one.sq into adirTrelk: Unable to write adir\n");
  EXPECT_EQ(r.err, "trelk: adir: Is a directory\n");
}

// Binary data is not for a screen: a squish file or destination that is a
// terminal is refused with the create's status, and nothing is read.
TEST(SameTerminal, OutputThatIsATerminalIsRefused) {
  ScratchDir dir;
  WriteFile(dir / "src", Text("hello world\n"));
  WriteFile(dir / "one.sq", SquishInMemory(Text("hello world\n")));
  RunResult r = RunStreams({"ok", "e", "src", "/dev/stdout"}, dir.path(), {.stderrTerminal = true, .stdoutTerminal = true});
  EXPECT_EQ(r.status, 73);
  EXPECT_EQ(r.err, "trelk: /dev/stdout: is a terminal\n");
  for (const char* command : kDecodeCommands) {
    SCOPED_TRACE(command);
    r = RunStreams({"ok", command, "one.sq", "/dev/stdout"}, dir.path(), {.stderrTerminal = true, .stdoutTerminal = true});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, "Trelk: Unable to write /dev/stdout\ntrelk: /dev/stdout: is a terminal\n");
  }
}

} // namespace
