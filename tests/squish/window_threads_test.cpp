// SPDX-License-Identifier: MIT
// The fast decoder's file run keeps fewer pieces in flight, on fewer
// threads, into a file or a pipe, whose writes bound the run and whose
// window must stay in the cache; into a device such as /dev/null the
// workers are the bound and every thread asked for runs.
#include <gtest/gtest.h>

#include "api/program.h"
#include "common/pool.h"
#include "common/workers.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

size_t Threads() { return FolderNames("/proc/self/task").size(); }

TEST(StreamWindow, AFileGetsFewerThreadsThanADevice) {
  constexpr unsigned kAsked = 16;
  const size_t cache = trelk::Platform_LastCacheBytes();
  if (cache == 0) GTEST_SKIP() << "the system does not tell the size of its last cache";
  if (cache / 2 / ((size_t{5} << 20) / 2) >= kAsked + 2)
    GTEST_SKIP() << "a cache of " << (cache >> 20) << " MiB holds the pieces of " << kAsked << " threads";
  // Worker threads are kept for the next call: the threads a run adds are
  // the ones it needs beyond those of the runs before it.
  if (trelk::Workers_ThreadsStarted() != 0) GTEST_SKIP() << "worker threads of an earlier test are kept";
  ScratchDir dir;
  if (const std::string why = MakeDevice(dir / "null", kNullMajor, kNullMinor); !why.empty()) GTEST_SKIP() << why;
  // Made by the program, so that this process starts no thread before the decodes.
  WriteFile(dir / "src", RepeatedText(24 << 20));
  ASSERT_EQ(RunTrelk({"ok", "e", "src", "s.sq"}, dir.path()).status, 54);
  const auto decode = [&](const char* dest) {
    uint64_t total = 0;
    const trelk::Error e = trelk::Api_DecodeFile((dir / "s.sq").c_str(), (dir / dest).c_str(), total,
                                                 {.decoder = DecoderKind::kFast, .threads = kAsked}, 1, {});
    EXPECT_FALSE(e) << dest << ": " << trelk::ErrorText(e);
  };
  const size_t before = Threads();
  decode("o");
  const size_t intoFile = Threads() - before;
  decode("null");
  const size_t intoDevice = Threads() - before;
  EXPECT_TRUE(IsDevice(dir / "null", kNullMajor, kNullMinor));
  EXPECT_GT(intoFile, 0u) << "into a file the run is still parallel";
  EXPECT_LT(intoFile, kAsked - 1) << "into a file the window is bound by the cache";
  EXPECT_GE(intoDevice, kAsked - 1) << "into /dev/null every thread asked for runs";
}

} // namespace
