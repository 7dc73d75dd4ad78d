// SPDX-License-Identifier: MIT
// A run that runs out of memory ends with the status and text of the step
// that could not have its memory, and leaves no squish file and no
// destination with bytes in it: statuses 88 (tree), 47 (fitting the code to
// the decode table), 48 (encoding buffers), 26 (decode table, the fast
// decoder's table included) and 49 (the decode run's work buffer).
//
// The runs are of trelk_failing_allocations, the program with the library's
// allocation hook set from TRELK_TEST_ALLOCATIONS: for n = 0, 1, 2, ... the
// first n allocations succeed and the rest fail, until the run needs no more
// than n and ends as the plain program does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "support/cli_cases.h"
#include "support/sanitizer.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

const std::map<int, std::string> kMemoryEndings = {
    {88, "Unable to create tree.\n"},
    {47, "Trelk: Unable to allocate memory to fit the code\n"},
    {48, "Trelk: Unable to allocate buffers for encoding\n"},
    {26, "Trelk: Unable to allocate decode table\n"},
    {49, "Trelk: Unable to allocate buffer for unsquish\n"},
};

struct Sweep {
  std::vector<int> statuses; // of the runs that failed, in order
  std::set<int> distinct() const { return {statuses.begin(), statuses.end()}; }
  RunResult last;         // the first run that had all the memory it asked for
};

// Runs `words` in `dir` with 0, 1, 2, ... allocations allowed until a run
// ends otherwise than by a memory failure. `output` is the file the command
// makes; after each failed run it must not hold a byte.
Sweep SweepAllocations(const ScratchDir& dir, const std::vector<std::string>& words, const std::string& output) {
  Sweep sweep;
  for (int n = 0; n < 100; ++n) {
    SCOPED_TRACE("allocations allowed: " + std::to_string(n));
    std::remove((dir / output).c_str());
    const RunOptions run{.env = {"TRELK_TEST_ALLOCATIONS=" + std::to_string(n)},
                         .program = TRELK_FAILING_ALLOCATIONS_BINARY};
    RunResult r = RunTrelk(words, dir.path(), run);
    const auto ending = kMemoryEndings.find(r.status);
    if (ending == kMemoryEndings.end() || !r.out.ends_with(ending->second)) {
      sweep.last = r;
      return sweep;
    }
    sweep.statuses.push_back(r.status);
    // The reason line names the file the command reads.
    EXPECT_EQ(r.err, "trelk: " + words[2] + ": Cannot allocate memory\n");
    EXPECT_TRUE(FileSize(dir / output) <= 0) << output << " holds bytes after a failed run";
  }
  ADD_FAILURE() << "still failing with 100 allocations allowed";
  return sweep;
}

// A source of one byte value: its tree's list needs more table pages than
// there are, so the encoder fits another code, which takes memory.
TEST(CliMemory, EncodeEndsWith88Or47Or48AndLeavesNoSquishFile) {
  ScratchDir dir;
  const Bytes source(20000, 'A');
  WriteFile(dir / "one", source);
  const Sweep sweep = SweepAllocations(dir, {"ok", "e", "one", "s.sq"}, "s.sq");
  EXPECT_EQ(sweep.distinct(), (std::set<int>{88, 47, 48}));
  EXPECT_EQ(sweep.last.status, 54) << sweep.last.out << sweep.last.err;
  EXPECT_EQ(sweep.last.out, EncodeOutput("one", source));
  EXPECT_TRUE(FileExists(dir / "s.sq") && ReadFile(dir / "s.sq") == SquishInMemory(source));
}

// The fast decoder's table is one allocation more than the other decoders
// take, and its failure is one more table failure (26).
TEST(CliMemory, DecodeEndsWith26Or49AndWritesNothing) {
  const Bytes source = Text("hello world, hello trelk\n");
  std::map<std::string, long> tableFailures;
  for (const char* command : kDecodeCommands) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    WriteFile(dir / "s.sq", SquishInMemory(source));
    const Sweep sweep = SweepAllocations(dir, {"ok", command, "s.sq", "o"}, "o");
    EXPECT_EQ(sweep.distinct(), (std::set<int>{26, 49}));
    tableFailures[command] = std::count(sweep.statuses.begin(), sweep.statuses.end(), 26);
    EXPECT_EQ(sweep.last.status, 54) << sweep.last.out << sweep.last.err;
    EXPECT_EQ(sweep.last.out, DecodeOutput("s.sq", "o", source.size()));
    EXPECT_TRUE(FileExists(dir / "o") && ReadFile(dir / "o") == source);
  }
  EXPECT_EQ(tableFailures["f"], tableFailures["d"] + 1);
  EXPECT_EQ(tableFailures["D"], tableFailures["d"]);
}

// Under an address-space limit the system refuses memory where it likes:
// thread stacks, the pieces, a task's storage. From where not even the
// one-thread run fits to where all 15 threads do, `ok e` and `ok f` end with
// the right bytes or a memory ending, never by a signal (an exception that
// left a worker or unwound past a joinable thread ended it by SIGABRT).
TEST(CliMemory, AddressSpaceLimitsEndWithTheRightBytesOrAMemoryEnding) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer build: its shadow memory fits no address-space limit";
  if (Launcher()) GTEST_SKIP() << "started through " << Launcher() << ", whose own address space the limit would bound";
  ScratchDir dir;
  // Pieces enough for every thread in both runs (2 MiB to encode, 1 MiB to decode).
  const Bytes source = RepeatedText(6000000);
  const Bytes squish = SquishInMemory(source);
  WriteFile(dir / "src", source);
  WriteFile(dir / "s.sq", squish);
  const struct {
    const char* command;
    const char* from;
    const char* to;
    const Bytes& bytes;
  } runs[] = {{"e", "src", "x.sq", squish}, {"f", "s.sq", "o", source}};
  for (const auto& run : runs) {
    std::set<int> statuses;
    for (int mib = 40; mib <= 240; mib += 20) {
      SCOPED_TRACE(testing::Message() << "ok " << run.command << " within " << mib << " MiB");
      std::remove((dir / run.to).c_str());
      // The limit is the shell's, so the program starts under it.
      const std::string script = "ulimit -v " + std::to_string(mib * 1024) + " && exec " + LaunchShellWords() +
                                 " ok " + run.command + " " + run.from + " " + run.to;
      const RunResult r = RunTrelk({"-c", script}, dir.path(),
                                   {.env = {"TRELK_THREADS=15"}, .program = "/bin/sh"});
      statuses.insert(r.status);
      if (r.status == 54) {
        EXPECT_TRUE(FileExists(dir / run.to) && ReadFile(dir / run.to) == run.bytes) << "other bytes";
        continue;
      }
      const auto ending = kMemoryEndings.find(r.status);
      ASSERT_NE(ending, kMemoryEndings.end()) << "status " << r.status << "\n" << r.out << r.err;
      EXPECT_TRUE(r.out.ends_with(ending->second)) << r.out;
      EXPECT_EQ(r.err, std::string("trelk: ") + run.from + ": Cannot allocate memory\n");
    }
    EXPECT_TRUE(statuses.count(54)) << "ok " << run.command << " never had the memory it needs";
  }
}

// ---- every address-space limit ----

// The smallest address space, in KiB, in which the program starts at all:
// `--version` answers. Below it the loader fails before the program runs.
unsigned LoaderMinimumKiB(const std::string& dir) {
  const auto starts = [&](unsigned kib) {
    return RunTrelk({"--version"}, dir, {.addressSpace = uint64_t{kib} << 10}).status == 0;
  };
  unsigned fails = 0, works = 64 << 10;
  if (!starts(works)) return 0;
  while (works - fails > 4) {
    const unsigned middle = (fails + works) / 2 / 4 * 4;
    (starts(middle) ? works : fails) = middle;
  }
  return works;
}

// One command of the sweep: what it reads, what it makes, and what it
// prints and makes when it has the memory it needs.
struct SweptCommand {
  std::vector<std::string> words;
  std::string output;   // the file it makes; empty: none
  const Bytes* bytes;   // what that file holds
  bool encode;
};

// What a run of `c` under `kib` KiB may end with: the bytes and texts of a
// run that had the memory it needs, or a documented memory ending (the
// squish file unopened, 35, for a decode whose stream could not be had)
// with its reason line and no file left that holds a byte. Returns the status.
int CheckLimitedRun(const SweptCommand& c, const std::string& dir, unsigned kib, const std::string& whole) {
  SCOPED_TRACE(testing::Message() << "ok " << c.words[1] << " within " << kib << " KiB");
  if (!c.output.empty()) std::remove((dir + "/" + c.output).c_str());
  const RunResult r = RunTrelk(c.words, dir, {.addressSpace = uint64_t{kib} << 10, .env = {"TRELK_THREADS=4"}});
  if (r.status == 54) {
    EXPECT_EQ(r.out, whole);
    if (!c.output.empty()) {
      EXPECT_TRUE(FileExists(dir + "/" + c.output) && ReadFile(dir + "/" + c.output) == *c.bytes) << "other bytes";
    }
    return r.status;
  }
  const std::string input = c.words[2];
  const auto ending = kMemoryEndings.find(r.status);
  if (ending != kMemoryEndings.end()) {
    EXPECT_TRUE(r.out.ends_with(ending->second)) << r.out;
  } else if (r.status == 35 && !c.encode) {
    EXPECT_TRUE(r.out.ends_with("Trelk: Can't open " + input + "\n")) << r.out;
  } else {
    ADD_FAILURE() << "status " << r.status << "\n" << r.out << r.err;
    return r.status;
  }
  EXPECT_EQ(r.err, "trelk: " + input + ": Cannot allocate memory\n");
  if (!c.output.empty()) {
    if (c.encode) {
      EXPECT_FALSE(FileExists(dir + "/" + c.output)) << "a failed encode left its squish file";
    } else {
      EXPECT_TRUE(FileSize(dir + "/" + c.output) <= 0) << "a failed decode left bytes";
    }
  }
  return r.status;
}

// From the smallest address space the program starts in up to 64 MiB, every
// command ends with the right bytes or a documented memory ending, and never
// by a signal: not where the runtime has no memory even for an exception,
// nor where a text is printed with none left. The limits are every 512 KiB,
// every 8 KiB of the first 512 KiB (where the heap itself runs out), and
// between two neighbours that end differently, halved down to 4 KiB to
// reach the edge where one allocation more or less changes the ending.
class AddressSpaceSweep : public testing::TestWithParam<const char*> {};

TEST_P(AddressSpaceSweep, EveryLimitEndsWithADocumentedStatus) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer build: its shadow memory fits no address-space limit";
  if (Launcher()) GTEST_SKIP() << "started through " << Launcher() << ", whose own address space the limit would bound";
  const std::string command = GetParam();
  ScratchDir dir;
  // Pieces for more than one thread both ways (2 MiB to encode, 1 MiB to
  // decode); the timing command, which decodes each chunk many times, reads
  // a smaller file to stay quick.
  const Bytes source = RepeatedText(command == "ft" ? 256 << 10 : 3 << 20);
  const Bytes squish = SquishInMemory(source);
  WriteFile(dir / "src", source);
  WriteFile(dir / "s.sq", squish);
  const SweptCommand c = command == "e"    ? SweptCommand{{"ok", "e", "src", "x.sq"}, "x.sq", &squish, true}
                         : command == "ft" ? SweptCommand{{"ok", "ft", "s.sq"}, "", nullptr, false}
                                           : SweptCommand{{"ok", command, "s.sq", "o"}, "o", &source, false};
  const unsigned minimum = LoaderMinimumKiB(dir.path());
  ASSERT_GT(minimum, 0u) << "the program does not start within 64 MiB";
  const RunResult unlimited = RunTrelk(c.words, dir.path(), {.env = {"TRELK_THREADS=4"}});
  ASSERT_EQ(unlimited.status, 54) << unlimited.out << unlimited.err;

  constexpr unsigned kTop = 64 << 10, kCoarse = 512, kFine = 8, kEdge = 4, kFineBand = 512;
  std::map<unsigned, int> status; // of each limit run, in KiB
  const auto run = [&](unsigned kib) { return status[kib] = CheckLimitedRun(c, dir.path(), kib, unlimited.out); };
  for (unsigned kib = minimum; kib < minimum + kFineBand; kib += kFine) run(kib);
  for (unsigned kib = minimum + kFineBand; kib < kTop; kib += kCoarse) run(kib);
  run(kTop);
  std::vector<std::pair<unsigned, unsigned>> edges;
  for (auto a = status.begin(), b = std::next(a); b != status.end(); ++a, ++b)
    if (a->second != b->second && b->first - a->first > kEdge) edges.emplace_back(a->first, b->first);
  for (auto [below, above] : edges) {
    const int lower = status[below];
    while (above - below > kEdge) {
      const unsigned middle = (below + above) / 2 / kEdge * kEdge;
      (run(middle) == lower ? below : above) = middle;
    }
  }
  EXPECT_EQ(status[kTop], 54) << "ok " << command << " fails within 64 MiB";
  std::set<int> statuses;
  for (const auto& [kib, s] : status) statuses.insert(s);
  testing::Message seen;
  for (int s : statuses) seen << " " << s;
  RecordProperty("statuses", seen.GetString());
}

std::string CommandName(const testing::TestParamInfo<const char*>& param) { return param.param; }
INSTANTIATE_TEST_SUITE_P(Commands, AddressSpaceSweep, testing::Values("e", "f", "d", "D", "ft"), CommandName);

} // namespace
