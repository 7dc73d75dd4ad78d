// SPDX-License-Identifier: MIT
// `ok e`: what it prints and writes, the sources and squish names it
// refuses, and that a failed encode leaves no squish file behind (a file of
// that name that existed before the run is kept as it was when the run
// fails before creating it). The expected squish files come from the
// library's whole-buffer encode (SquishInMemory); the statistics lines are
// worked out from the code lengths alone (EncodeOutput).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_cases.h"

using namespace trelk_test;

namespace {

std::vector<CliCase> EncodeCases() {
  const Bytes text = Text("hello world\n");
  const Bytes textSquish = SquishInMemory(text);
  const Bytes emptySquish = SquishInMemory({});
  const std::string name75(75, 'n'), name76(76, 'n');

  std::vector<CliCase> cases = {
      {.name = "encode", .words = {"ok", "e", "src", "s.sq"}, .files = {{"src", text}}, .status = 54,
       .out = kEncodeProgress + "\nEncoding file...\nFile src: Size 12, squished 7 (4.67 bits/symbol)\n",
       .made = {{"s.sq", textSquish}}},
      {.name = "encode an empty source: no bits part", .words = {"ok", "e", "empty", "s.sq"},
       .files = {{"empty", {}}}, .status = 54,
       .out = kEncodeProgress + "\nEncoding file...\nFile empty: Size 0, squished 1\n",
       .made = {{"s.sq", emptySquish}}},
      {.name = "squish name of 75 characters", .words = {"ok", "e", "src", name75}, .files = {{"src", text}},
       .status = 54, .out = EncodeOutput("src", text), .made = {{name75, textSquish}}},
      {.name = "squish name of 76 characters", .words = {"ok", "e", "src", name76}, .files = {{"src", text}},
       .status = 35, .out = "Trelk: Cannot cope with filename " + name76 + "\n", .absent = {name76}},
      {.name = "missing source", .words = {"ok", "e", "missing", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...",
       .err = "Trelk: Unable to process: missing\ntrelk: missing: No such file or directory\n",
       .absent = {"s.sq"}},
      {.name = "source that is a folder: refused unread", .words = {"ok", "e", ".", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...", .err = "Trelk: Unable to process: .: not a regular file\n",
       .absent = {"s.sq"}},
      {.name = "source /dev/stdin, a regular file redirected: encoded as any file",
       .words = {"ok", "e", "/dev/stdin", "s.sq"}, .files = {{"src", text}}, .status = 54,
       .out = EncodeOutput("/dev/stdin", text), .made = {{"s.sq", textSquish}}, .run = {.stdinFile = "src"}},
      {.name = "squish in a missing folder", .words = {"ok", "e", "src", "nodir/s.sq"}, .files = {{"src", text}},
       .status = 73, .out = kEncodeProgress, .err = "trelk: nodir/s.sq: No such file or directory\n"},
      // A device of the test's own: the run must write to it and leave it.
      {.name = "header cannot be written", .words = {"ok", "e", "src", "full"}, .files = {{"src", text}},
       .status = 72, .out = kEncodeProgress + "Unable to write full\n",
       .err = "trelk: full: No space left on device\n", .fullDevices = {"full"}},
      {.name = "source and squish the same name", .words = {"ok", "e", "x", "x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: x\n"},
      {.name = "source and squish the same file as ./x", .words = {"ok", "e", "x", "./x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: ./x\n"},
  };

  // Failures before the squish file is created leave a file of that name as
  // it was (RunCase checks every prepared file).
  const Bytes oldSquish = Text("an older file\n");
  cases.push_back({.name = "squish name of 76 characters: an existing file of that name kept",
                   .words = {"ok", "e", "src", name76}, .files = {{"src", text}, {name76, oldSquish}}, .status = 35,
                   .out = "Trelk: Cannot cope with filename " + name76 + "\n"});
  cases.push_back({.name = "missing source: an existing squish kept", .words = {"ok", "e", "missing", "s.sq"},
                   .files = {{"s.sq", oldSquish}}, .status = 62, .out = "\nCalculating byte frequencies...",
                   .err = "Trelk: Unable to process: missing\ntrelk: missing: No such file or directory\n"});

  // A source is read twice, and a device could give other bytes the second
  // time (or never end): such a source is refused before the squish file is
  // created. (A pipe, a FIFO or a socket is copied to the spool instead:
  // pipes_test.cpp.) The time limit is short because a program that reads
  // such a source may never stop.
  struct Stream {
    const char* what;
    const char* source;
    RunOptions run;
  };
  const Stream streams[] = {
      {"/dev/zero", "/dev/zero", {.seconds = 5}},
  };
  for (const Stream& stream : streams)
    for (const bool existing : {false, true}) {
      CliCase c{.name = std::string("source ") + stream.what + " is refused" +
                        (existing ? ": an existing squish kept" : ""),
                .words = {"ok", "e", stream.source, "s.sq"}, .status = 62,
                .out = "\nCalculating byte frequencies...",
                .err = "Trelk: Unable to process: " + std::string(stream.source) + ": not a regular file\n",
                .run = stream.run};
      if (existing)
        c.files = {{"s.sq", oldSquish}};
      else
        c.absent = {"s.sq"};
      cases.push_back(c);
    }
  return cases;
}

class CliEncode : public testing::TestWithParam<CliCase> {};

TEST_P(CliEncode, Run) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, CliEncode, testing::ValuesIn(EncodeCases()), CaseName());

// Hard links name the same file under another name; only device and inode
// tell, and a run would truncate the file it still has to read.
TEST(CliEncodeSource, HardLinkedSquishIsTheSameFile) {
  ScratchDir dir;
  const Bytes text = Text("hello world\n");
  WriteFile(dir / "x", text);
  ASSERT_EQ(link((dir / "x").c_str(), (dir / "y").c_str()), 0);
  const RunResult r = RunTrelk({"ok", "e", "x", "y"}, dir.path());
  EXPECT_EQ(r.status, 36);
  EXPECT_EQ(r.out, "Trelk: Source and squish are the same file: y\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "x"), text);
}

// A write that fails part-way (the file-size limit stands in for a full
// disk) ends the run and takes away what it had written. The limit applies
// to standard output too, which stays far below it.
TEST(CliEncodeFailure, FailedWriteLeavesNoSquishFile) {
  const Bytes source = RepeatedText(40000);
  const size_t header = HeaderBytes(EncoderListFor(source)).size();
  struct Failure {
    const char* where;
    std::string squish;
    uint64_t limit;
    int status;
    std::string out;
    std::string err;
    bool device; // the squish is a private /dev/full
  };
  const Failure failures[] = {
      {"in the header", "s.sq", header / 2, 72, kEncodeProgress + "Unable to write s.sq\n",
       "trelk: s.sq: File too large\n", false},
      {"in the first chunk", "s.sq", header + 100, 74,
       kEncodeProgress + "\nEncoding file...\nUnable to write s.sq\n", "trelk: s.sq: File too large\n", false},
      // Not a regular file: nothing of it is the run's to remove.
      {"in the header, squish a full device", "full", kRunFileSizeLimit, 72,
       kEncodeProgress + "Unable to write full\n", "trelk: full: No space left on device\n", true},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.where);
    ScratchDir dir;
    std::set<std::string> names{"src"};
    if (f.device) {
      if (const std::string why = MakeDevice(dir / f.squish, kFullMajor, kFullMinor); !why.empty())
        GTEST_SKIP() << why;
      names.insert(f.squish);
    }
    WriteFile(dir / "src", source);
    const RunResult r = RunTrelk({"ok", "e", "src", f.squish}, dir.path(), {.writeLimit = f.limit});
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.out, f.out);
    EXPECT_EQ(r.err, f.err);
    if (f.device) {
      EXPECT_TRUE(IsDevice(dir / f.squish, kFullMajor, kFullMinor)) << "the device was removed";
    } else {
      EXPECT_FALSE(FileExists(dir / f.squish)) << "the squish file was left";
    }
    EXPECT_EQ(FolderNames(dir.path()), names);
  }
}

// A source that grows after it was counted: the squish file exists only
// once the count is done, so bytes added then are not in the code's counts.
TEST(CliEncodeFailure, SourceThatChangesWhileEncodedEndsWith63) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
  const bool counted = run.WaitUntil([&] { return FileExists(dir / "s.sq"); });
  if (counted) {
    FILE* more = std::fopen((dir / "big").c_str(), "ab");
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(std::fwrite("grown", 1, 5, more), 5u);
    ASSERT_EQ(std::fclose(more), 0);
  }
  const RunResult r = run.Wait();
  ASSERT_TRUE(counted) << "the run ended before it created the squish file: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 63);
  EXPECT_TRUE(r.out.ends_with("\nEncoding file...\nTrelk: Source changed while encoding: big\n")) << r.out;
  EXPECT_FALSE(FileExists(dir / "s.sq")) << "the squish file was left";
}

} // namespace
