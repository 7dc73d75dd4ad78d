// SPDX-License-Identifier: MIT
// The fast decoder's file run keeps fewer pieces in flight, on fewer
// threads, into a file or a pipe, whose writes bound the run and whose
// window must stay in the cache; into a device such as /dev/null the
// workers are the bound and every thread asked for runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "common/workers.h"
#include "squish/parallel_run.h"
#include "support/cli_support.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

TEST(StreamWindow, AFileOrAPipeGetsFewerThreadsThanADevice) {
  constexpr unsigned kAsked = 16;
  const size_t cache = trelk::Platform_LastCacheBytes();
  if (cache == 0) GTEST_SKIP() << "the system does not tell the size of its last cache";
  if (cache / 2 / ((size_t{5} << 20) / 2) >= kAsked + 2)
    GTEST_SKIP() << "a cache of " << (cache >> 20) << " MiB holds the pieces of " << kAsked << " threads";
  ScratchDir dir;
  if (const std::string why = MakeDevice(dir / "null", kNullMajor, kNullMinor); !why.empty()) GTEST_SKIP() << why;
  const int file = open((dir / "o").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const int device = open((dir / "null").c_str(), O_WRONLY | O_CLOEXEC);
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(device, 0);
  const trelk::Unsquish_StreamWindow intoFile = trelk::Unsquish_StreamWindowFor(kAsked, file);
  const trelk::Unsquish_StreamWindow intoPipe = trelk::Unsquish_StreamWindowFor(kAsked, pipeEnds[1]);
  const trelk::Unsquish_StreamWindow intoDevice = trelk::Unsquish_StreamWindowFor(kAsked, device);
  for (int fd : {file, device, pipeEnds[0], pipeEnds[1]}) close(fd);
  EXPECT_EQ(intoDevice.threads, kAsked) << "into /dev/null every thread asked for runs";
  for (const auto& [what, window] : {std::pair{"a file", intoFile}, std::pair{"a pipe", intoPipe}}) {
    EXPECT_GT(window.threads, 1u) << "into " << what << " the run is still parallel";
    EXPECT_LT(window.threads, kAsked) << "into " << what << " the window is bound by the cache";
    EXPECT_EQ(window.pieces, trelk::Unsquish_Window(window.threads)) << what;
  }
}

} // namespace
