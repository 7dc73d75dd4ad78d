// SPDX-License-Identifier: MIT
// Every pipe the program reads or writes is raised to the largest buffer
// the system lets a process give one (/proc/sys/fs/pipe-max-size), so that
// it moves big writes in few calls: the source and the squish file of an
// encode, the squish file and the destination of a decode. The test keeps
// its own end of each pipe and asks its size after the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "support/cli_cases.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// The size a pipe may be raised to, or 0 when this process cannot raise
// one there (a limit on the user's pipes). Only where the system has the call.
#if TRELK_HAVE_PIPE_SIZE
int RaisablePipeBytes() {
  FILE* f = std::fopen("/proc/sys/fs/pipe-max-size", "re");
  if (!f) return 0;
  int most = 0;
  if (std::fscanf(f, "%d", &most) != 1) most = 0;
  std::fclose(f);
  int ends[2];
  if (most <= 0 || pipe2(ends, O_CLOEXEC) != 0) return 0;
  const bool raised = fcntl(ends[0], F_SETPIPE_SZ, most) == most;
  close(ends[0]);
  close(ends[1]);
  return raised ? most : 0;
}
#endif

TEST(PipeSize, EveryPipeOfARunIsRaisedToTheLargestBuffer) {
#if TRELK_HAVE_PIPE_SIZE
  const int most = RaisablePipeBytes();
  if (most == 0) GTEST_SKIP() << "this process cannot raise a pipe to /proc/sys/fs/pipe-max-size";
  // Small enough that every pipe's bytes fit a pipe of the default size, so
  // no run waits for a reader.
  const Bytes source = Text("hello world, hello trelk\n");
  const Bytes squish = SquishInMemory(source);
  struct Case {
    const char* what;
    std::vector<std::string> words;
    bool input; // the pipe is standard input, filled before the run; else standard output
    const Bytes* fill;
  };
  const Case cases[] = {
      {"encode from a pipe", {"ok", "e", "/dev/stdin", "s.sq"}, true, &source},
      {"encode into a pipe", {"ok", "e", "src", "/dev/stdout"}, false, nullptr},
      {"decode from a pipe", {"ok", "D", "/dev/stdin", "o"}, true, &squish},
      {"decode into a pipe", {"ok", "f", "s.sq", "/dev/stdout"}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "src", source);
    WriteFile(dir / "s.sq", squish);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_LT(fcntl(ends[0], F_GETPIPE_SZ), most) << "the system's pipes start at the largest size";
    if (c.input) {
      ASSERT_EQ(write(ends[1], c.fill->data(), c.fill->size()), static_cast<ssize_t>(c.fill->size()));
      close(ends[1]);
      ends[1] = -1;
    }
    const RunResult r = RunTrelk(c.words, dir.path(), c.input ? RunOptions{.stdinFd = ends[0]} : RunOptions{.stdoutFd = ends[1]});
    EXPECT_EQ(r.status, 54) << r.out << r.err;
    EXPECT_EQ(fcntl(ends[0], F_GETPIPE_SZ), most) << "the pipe kept its size";
    for (const int fd : ends)
      if (fd >= 0) close(fd);
  }
#else
  GTEST_SKIP() << "a build without the call that sizes a pipe";
#endif
}

} // namespace
