// SPDX-License-Identifier: MIT
// End-to-end tests of `trelk ok z`, the filter: its bytes are those of
// `ok e`; files in place (-k, -f, -S, -d, several files, one failing) leave
// exactly the files they should, with the input's mode and times; damaged
// and cut squish files end -d and -t with 1 and leave nothing; a signal in
// the middle leaves the input and no output; and the tools that run a
// compressor for you (tar -I, make, set -e, Python's check=True) take it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>

#include "support/cli_cases.h"
#include "support/regex.h"
#include "support/stream_run.h"
#include "support/test_support.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

std::string String(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
bool FullMatch(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}
bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Several blocks of text, so the squish file has several chunks and the
// threads have work to share.
const Bytes& Source() {
  static const Bytes bytes = RepeatedText(300000);
  return bytes;
}
const Bytes& Squish() {
  static const Bytes bytes = SquishInMemory(Source());
  return bytes;
}
// Ends inside the last chunk: the decode reads past the bytes there are.
Bytes Cut() { return Prefix(Squish(), Squish().size() - 5); }
// A header whose first line is no count.
Bytes BadHeader() {
  Bytes bytes = Squish();
  bytes[0] = 'x';
  return bytes;
}

TEST(Filter, BytesAreThoseOfTheEncodeCommandForEveryThreadCount) {
  ScratchDir dir;
  WriteFile(dir / "src", Source());
  ASSERT_EQ(RunTrelk({"ok", "e", "src", "e.sq"}, dir.path(), {.env = {"TRELK_THREADS=1"}}).status, 54);
  const Bytes expected = ReadFile(dir / "e.sq");
  for (const std::string threads : {"1", "2", "5", "0"}) {
    SCOPED_TRACE("-T " + threads);
    const RunResult file = RunTrelk({"ok", "z", "-T", threads}, dir.path(), {.stdinFile = "src"});
    EXPECT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(file.out, String(expected)) << "from a file";
    const RunResult pipe = RunTrelk({"ok", "z", "--threads=" + threads}, dir.path(), {.stdinBytes = Source()});
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, String(expected)) << "from a pipe";
    const RunResult back = RunTrelk({"ok", "z", "-dc", "-T" + threads}, dir.path(), {.stdinBytes = expected});
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.out, String(Source())) << "decoded";
    EXPECT_TRUE(back.err.empty()) << back.err;
  }
  EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"src", "e.sq"}));
}

// A file in place, or several: the names in the folder before and after, the
// status, and what standard error says.
struct PlaceCase {
  std::string name;
  std::vector<std::string> words;      // after `ok z`
  Files before;                        // the folder's files
  int status;
  std::map<std::string, Bytes> after;  // the folder's files at the end, with their bytes
  std::string err = "";                // a regular expression for all of standard error
  std::string out = "";
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class FilterInPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(FilterInPlace, LeavesExactlyItsFiles) {
  const PlaceCase& c = GetParam();
  ScratchDir dir;
  for (const auto& [name, bytes] : c.before) WriteFile(dir / name, bytes);
  std::vector<std::string> words = {"ok", "z"};
  words.insert(words.end(), c.words.begin(), c.words.end());
  const RunResult r = RunTrelk(words, dir.path());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_TRUE(FullMatch(r.err, c.err)) << r.err;
  EXPECT_EQ(r.out, c.out);
  std::set<std::string> expected;
  for (const auto& [name, bytes] : c.after) {
    expected.insert(name);
    if (FileExists(dir / name)) {
      EXPECT_EQ(ReadFile(dir / name), bytes) << name;
    }
  }
  EXPECT_EQ(FolderNames(dir.path()), expected) << "no other file, no temporary one";
}

const Bytes kOld = Text("an older file\n");

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterInPlace,
    testing::Values(
        PlaceCase{"Compress", {"a"}, {{"a", Source()}}, 0, {{"a.sq", Squish()}}},
        PlaceCase{"Keep", {"-k", "a"}, {{"a", Source()}}, 0, {{"a", Source()}, {"a.sq", Squish()}}},
        PlaceCase{"Suffix", {"-S", ".hz", "a"}, {{"a", Source()}}, 0, {{"a.hz", Squish()}}},
        PlaceCase{"SuffixBack", {"-d", "--suffix=.hz", "a.hz"}, {{"a.hz", Squish()}}, 0, {{"a", Source()}}},
        PlaceCase{"Decompress", {"-d", "a.sq"}, {{"a.sq", Squish()}}, 0, {{"a", Source()}}},
        PlaceCase{"DecompressKeep", {"-dk", "a.sq"}, {{"a.sq", Squish()}}, 0, {{"a", Source()}, {"a.sq", Squish()}}},
        PlaceCase{"ExistingOutputStays", {"a"}, {{"a", Source()}, {"a.sq", kOld}}, 1,
                  {{"a", Source()}, {"a.sq", kOld}}, "trelk: a.sq: already exists; not overwritten \\(use -f\\)\n"},
        PlaceCase{"ForceOverwrites", {"-kf", "a"}, {{"a", Source()}, {"a.sq", kOld}}, 0,
                  {{"a", Source()}, {"a.sq", Squish()}}},
        PlaceCase{"SeveralOneMissing", {"a", "missing", "b"}, {{"a", Source()}, {"b", Text("b\n")}}, 1,
                  {{"a.sq", Squish()}, {"b.sq", SquishInMemory(Text("b\n"))}},
                  "trelk: missing: No such file or directory\n"},
        PlaceCase{"SeveralOneDamaged", {"-d", "cut.sq", "a.sq"}, {{"a.sq", Squish()}, {"cut.sq", Cut()}}, 1,
                  {{"a", Source()}, {"cut.sq", Cut()}},
                  "trelk: cut.sq: damaged or cut squish data \\(chunk at offset \\d+\\)\n"},
        PlaceCase{"NotASquishFile", {"-d", "bad.sq"}, {{"bad.sq", BadHeader()}}, 1, {{"bad.sq", BadHeader()}},
                  "trelk: bad.sq: not a squish file \\(header line 1\\)\n"},
        PlaceCase{"TestWhole", {"-t", "a.sq"}, {{"a.sq", Squish()}}, 0, {{"a.sq", Squish()}}},
        PlaceCase{"Verbose", {"-vk", "a"}, {{"a", Source()}}, 0, {{"a", Source()}, {"a.sq", Squish()}},
                  "a -> a.sq: 300000 -> \\d+ bytes \\(\\d\\.\\d\\d bits/symbol\\)\n"},
        PlaceCase{"VerboseTest", {"-tv", "a.sq"}, {{"a.sq", Squish()}}, 0, {{"a.sq", Squish()}},
                  "a.sq: OK, \\d+ -> 300000 bytes \\(\\d\\.\\d\\d bits/symbol\\)\n"},
        PlaceCase{"TestCut", {"-t", "a.sq", "cut.sq"}, {{"a.sq", Squish()}, {"cut.sq", Cut()}}, 1,
                  {{"a.sq", Squish()}, {"cut.sq", Cut()}}, "trelk: cut.sq: damaged or cut squish data .*\n"},
        PlaceCase{"ToStdoutKeepsFiles", {"-c", "a", "a"}, {{"a", Source()}}, 0, {{"a", Source()}}, "",
                  String(Concat({Squish(), Squish()}))},
        PlaceCase{"DecodeToStdout", {"-dc", "--", "a.sq"}, {{"a.sq", Squish()}}, 0, {{"a.sq", Squish()}}, "",
                  String(Source())},
        // Warnings alone end with 2; -q silences them.
        PlaceCase{"UnknownSuffix", {"-d", "a"}, {{"a", Source()}}, 2, {{"a", Source()}},
                  "trelk: a: unknown suffix -- ignored\n"},
        PlaceCase{"AlreadySquished", {"a.sq"}, {{"a.sq", Squish()}}, 2, {{"a.sq", Squish()}},
                  "trelk: a.sq: already has .sq suffix -- unchanged\n"},
        PlaceCase{"Folder", {"."}, {{"a", Source()}}, 2, {{"a", Source()}}, "trelk: \\.: is a directory -- ignored\n"},
        PlaceCase{"QuietWarning", {"-q", "-d", "a"}, {{"a", Source()}}, 2, {{"a", Source()}}},
        PlaceCase{"ErrorBeatsWarning", {"-d", "a", "missing.sq"}, {{"a", Source()}}, 1, {{"a", Source()}},
                  "trelk: a: unknown suffix -- ignored\ntrelk: missing.sq: No such file or directory\n"}));

// The output has the input's mode and modification time; a name given with
// a folder is written in that folder.
TEST(Filter, OutputTakesTheInputsModeAndTimes) {
  ScratchDir dir;
  fs::create_directory(dir / "sub");
  WriteFile(dir / "sub/a", Source());
  ASSERT_EQ(chmod((dir / "sub/a").c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "sub/a").c_str(), times, 0), 0);
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"ok", "z", "sub/a"}, std::vector<std::string>{"ok", "z", "-d", "sub/a.sq"}}) {
    const RunResult r = RunTrelk(words, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string out = dir / (words.back() == "sub/a" ? "sub/a.sq" : "sub/a");
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0) << out;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << out;
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890) << out;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << out;
  }
  EXPECT_EQ(ReadFile(dir / "sub/a"), Source());
  EXPECT_EQ(FolderNames(dir / "sub"), (std::set<std::string>{"a"}));
}

TEST(Filter, OptionsAndUsage) {
  ScratchDir dir;
  const RunResult help = RunTrelk({"ok", "z", "--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: trelk ok z [OPTION]... [FILE]...\n")) << help.out;
  struct Bad {
    std::vector<std::string> words;
    std::string err;
  };
  for (const Bad& b : {Bad{{"-x"}, "trelk: invalid option -- 'x'\n"},
                       Bad{{"--frobnicate"}, "trelk: unrecognized option '--frobnicate'\n"},
                       Bad{{"-S"}, "trelk: option requires an argument -- 'S'\n"},
                       Bad{{"-T", "many"}, "trelk: -T 'many': not a whole number from 0 to 1024\n"},
                       Bad{{"-S", "a/b"}, "trelk: invalid suffix 'a/b'\n"}}) {
    std::vector<std::string> words = {"ok", "z"};
    words.insert(words.end(), b.words.begin(), b.words.end());
    const RunResult r = RunTrelk(words, dir.path(), {.stdinBytes = Source()});
    EXPECT_EQ(r.status, 1) << b.words[0];
    EXPECT_EQ(r.err, b.err + "Try 'trelk ok z --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  // The commands beside it keep their words and statuses.
  EXPECT_EQ(RunTrelk({"ok", "Z"}, dir.path()).status, 51);
  EXPECT_TRUE(FolderNames(dir.path()).empty());
}

// A terminal takes no squish data, unless forced.
TEST(Filter, RefusesATerminalForSquishData) {
  ScratchDir dir;
  WriteFile(dir / "a", Source());
  WriteFile(dir / "a.sq", Squish());
  const StreamOptions terminal{.stdinFile = "a", .stderrTerminal = true, .stdoutTerminal = true,
                               .env = {"TRELK_PROGRESS=0"}};
  const RunResult refused = RunStreams({"ok", "z"}, dir.path(), terminal);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(Contains(refused.err, "trelk: stdout: is a terminal; squish data is not written to one (use -f)"))
      << refused.err;
  const RunResult forced = RunStreams({"ok", "z", "-f"}, dir.path(), terminal);
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_GT(forced.err.size(), 1000u) << "the squish data reached the terminal";
  // Decoded data is text for a screen.
  StreamOptions decode = terminal;
  decode.stdinFile = "a.sq";
  const RunResult decoded = RunStreams({"ok", "z", "-d"}, dir.path(), decode);
  EXPECT_EQ(decoded.status, 0) << decoded.err;
}

// A signal while the output is written: the input stays, and neither the
// output nor the temporary file it is written under.
TEST(Filter, SignalLeavesTheInputAndNoOutput) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  const Bytes source = ReadFile(dir / "big");
  auto temporary = [&] {
    for (const std::string& name : FolderNames(dir.path()))
      if (name.starts_with(".trelk-")) return FileSize(dir / name) > off_t(kLongestHeader);
    return false;
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    TrelkRun run({"ok", "z", "big"}, dir.path());
    const bool writing = run.WaitUntil(temporary);
    run.Signal(sig);
    const RunResult r = run.Wait();
    ASSERT_TRUE(writing) << "the run ended before it wrote: " << r.status << r.err;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"big"}));
  }
  EXPECT_EQ(ReadFile(dir / "big"), source);
  // Standard output's file is emptied: no partial squish file either.
  TrelkRun run({"-c", "exec " + LaunchShellWords() + " ok z < big > out.sq"}, dir.path(), {.program = "/bin/sh"});
  const bool writing = run.WaitUntil([&] { return FileSize(dir / "out.sq") > off_t(kLongestHeader); });
  run.Signal(SIGTERM);
  const RunResult r = run.Wait();
  ASSERT_TRUE(writing) << "the run ended before it wrote: " << r.status << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_EQ(FileSize(dir / "out.sq"), 0);
}

// The tools that run a compressor and read its status: a folder through tar
// -I (tar adds -d to list and extract), make, a `set -e` script, and
// Python's check=True. `trelk` on PATH is a script in the test's folder.
struct ToolCase {
  std::string name;
  std::string tool; // needed on the machine, else the case skips
  std::string script;
  std::string out;
  int status = 0;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class FilterTools : public testing::TestWithParam<ToolCase> {};

TEST_P(FilterTools, TakeTheFilter) {
  const ToolCase& c = GetParam();
  const std::string tool = "command -v " + c.tool + " >/dev/null";
  if (std::system(tool.c_str()) != 0) GTEST_SKIP() << c.tool << " is not installed";
  ScratchDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "tree/sub");
  WriteFile(dir / "bin/trelk", "#!/bin/sh\nexec " + LaunchShellWords() + " \"$@\"\n");
  fs::permissions(dir / "bin/trelk", fs::perms::owner_all);
  WriteFile(dir / "tree/a", Source());
  WriteFile(dir / "tree/sub/b", Text("b\n"));
  WriteFile(dir / "tree/sub/empty", Bytes{});
  const RunResult r = RunStreams({"-c", "set -e; PATH=\"$PWD/bin:$PATH\"; " + c.script}, dir.path(),
                                 {.seconds = 120, .program = "/bin/sh"});
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTools,
    testing::Values(
        ToolCase{"Tar", "tar",
                 "tar -I 'trelk ok z' -cf t.tar.sq tree; tar -I 'trelk ok z' -tf t.tar.sq | sort;"
                 "mkdir x; tar -I 'trelk ok z' -xf t.tar.sq -C x; diff -r tree x/tree; echo same",
                 "tree/\ntree/a\ntree/sub/\ntree/sub/b\ntree/sub/empty\nsame\n"},
        ToolCase{"TarStopsAtADamagedArchive", "tar",
                 "tar -I 'trelk ok z' -cf t.tar.sq tree; head -c 100000 t.tar.sq > cut.tar.sq;"
                 "mkdir x; if tar -I 'trelk ok z' -xf cut.tar.sq -C x 2>/dev/null; then echo extracted; "
                 "else echo stopped; fi",
                 "stopped\n"},
        ToolCase{"SetE", "sh",
                 "trelk ok z -k tree/a; trelk ok z -dc tree/a.sq > a; cmp a tree/a; trelk ok z -t tree/a.sq;"
                 "rm tree/a.sq; find tree -type f ! -name '*.sq' -exec trelk ok z {} +; ls tree tree/sub | tr '\\n' ' '; echo",
                 "tree: a.sq sub  tree/sub: b.sq empty.sq \n"},
        // A file opened for appending is not written from its start.
        ToolCase{"AppendToStdout", "sh",
                 "printf x > out; trelk ok z < tree/a >> out; trelk ok z -k tree/a; printf x | cat - tree/a.sq | "
                 "cmp - out; echo appended",
                 "appended\n"},
        ToolCase{"SetEStopsAtAFailure", "sh", "trelk ok z -d missing.sq 2>/dev/null; echo not reached", "", 1},
        ToolCase{"Make", "make",
                 "printf 'all: tree/a.sq\\n\\ttrelk ok z -t tree/a.sq\\ntree/a.sq: tree/a\\n\\ttrelk ok z -k "
                 "tree/a\\n' > Makefile; make -s; make -s; trelk ok z -dc tree/a.sq | cmp - tree/a; echo made",
                 "made\n"},
        ToolCase{"PythonCheck", "python3",
                 "python3 -c 'import subprocess\n"
                 "subprocess.run([\"trelk\", \"ok\", \"z\", \"-k\", \"tree/a\"], check=True)\n"
                 "out = subprocess.run([\"trelk\", \"ok\", \"z\", \"-dc\", \"tree/a.sq\"], check=True, "
                 "capture_output=True).stdout\n"
                 "assert out == open(\"tree/a\", \"rb\").read()\n"
                 "print(\"checked\")'",
                 "checked\n"}));

} // namespace
