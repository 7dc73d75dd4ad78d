// SPDX-License-Identifier: MIT
// Signals in the middle of an encode: SIGINT, SIGTERM and SIGHUP take the
// squish file away, and the process still ends by the signal, as its
// caller expects; a squish that is a device is left alone.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "support/cli_cases.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

TEST(CliSignals, InterruptedEncodeLeavesNoSquishFile) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
    const bool writing = run.WaitUntil([&] { return FileSize(dir / "s.sq") > off_t(kLongestHeader); });
    run.Signal(sig);
    const RunResult r = run.Wait();
    ASSERT_TRUE(writing) << "the run ended before it wrote a chunk: " << r.status << r.out << r.err;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_FALSE(FileExists(dir / "s.sq")) << "the squish file was left";
    fs::remove(dir / "s.sq");
  }
}

// Not a regular file: nothing of it is the run's to remove. A null device of
// the test's own, so that a fault removes nothing of the machine's. It does
// not grow, so the signal goes once the run has it open; the child has no
// descriptor on it but the one it opens (the runner closes every inherited
// descriptor, and standard input is another file).
TEST(CliSignals, InterruptedEncodeLeavesADeviceSquish) {
  ScratchDir dir;
  if (const std::string why = MakeDevice(dir / "null", kNullMajor, kNullMinor); !why.empty()) GTEST_SKIP() << why;
  WriteBigSource(dir / "big");
  TrelkRun run({"ok", "e", "big", "null"}, dir.path(), {.stdinFile = "big"});
  const bool open = run.WaitUntil([&] { return HasOpen(run.pid(), dir / "null"); });
  run.Signal(SIGTERM);
  const RunResult r = run.Wait();
  ASSERT_TRUE(open) << "the run ended before it opened the device: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_TRUE(IsDevice(dir / "null", kNullMajor, kNullMinor)) << "the device was removed";
}

} // namespace
