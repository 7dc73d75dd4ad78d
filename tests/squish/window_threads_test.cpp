// SPDX-License-Identifier: MIT
// The fast decoder's file run keeps fewer pieces in flight, on fewer
// threads, into a file or a pipe, whose writes bound the run and whose
// window must stay in the cache; into a device such as /dev/null the
// workers are the bound and every thread asked for runs.
#include <gtest/gtest.h>

#include <algorithm>

#include "api/program.h"
#include "common/workers.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

size_t Threads() { return FolderNames("/proc/self/task").size(); }

// The most threads the process had at any progress call of a run.
struct ThreadWatch {
  size_t most = 0;
  static void Progress(void* user, uint64_t, uint64_t) {
    auto& w = *static_cast<ThreadWatch*>(user);
    w.most = std::max(w.most, Threads());
  }
};

TEST(StreamWindow, AFileGetsFewerThreadsThanADevice) {
  constexpr unsigned kAsked = 16;
  const size_t cache = trelk::Platform_LastCacheBytes();
  if (cache == 0) GTEST_SKIP() << "the system does not tell the size of its last cache";
  if (cache / 2 / ((size_t{5} << 20) / 2) >= kAsked + 2)
    GTEST_SKIP() << "a cache of " << (cache >> 20) << " MiB holds the pieces of " << kAsked << " threads";
  ScratchDir dir;
  if (const std::string why = MakeDevice(dir / "null", kNullMajor, kNullMinor); !why.empty()) GTEST_SKIP() << why;
  WriteFile(dir / "s.sq", SquishInMemory(RepeatedText(24 << 20)));
  const auto workers = [&](const char* dest) {
    const size_t before = Threads();
    ThreadWatch watch;
    uint64_t total = 0;
    const trelk::Error e = trelk::Api_DecodeFile((dir / "s.sq").c_str(), (dir / dest).c_str(), total,
                                                 {.decoder = DecoderKind::kFast, .threads = kAsked}, 1,
                                                 {.user = &watch, .progress = ThreadWatch::Progress});
    EXPECT_FALSE(e) << dest << ": " << trelk::ErrorText(e);
    return watch.most - before;
  };
  const size_t intoFile = workers("o"), intoDevice = workers("null");
  EXPECT_TRUE(IsDevice(dir / "null", kNullMajor, kNullMinor));
  EXPECT_GE(intoDevice, kAsked - 1) << "into /dev/null every thread asked for runs";
  EXPECT_GT(intoFile, 0u) << "into a file the run is still parallel";
  EXPECT_LT(intoFile, intoDevice) << "into a file the window is bound by the cache";
}

} // namespace
