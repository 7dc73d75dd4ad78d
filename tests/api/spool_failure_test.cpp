// SPDX-License-Identifier: MIT
// A source from a pipe is copied to the spool while it is counted, on one
// thread or several. A read of the pipe that fails ends the encode with
// kSourceRead (status 62) and its errno, wherever in the copy it comes, and
// leaves no squish file: the part it cut short is neither counted nor
// written as if the pipe had ended there.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Writes `bytes` into the FIFO `name` from a thread of its own, until they
// are all in or the reader has gone (EPIPE: SIGPIPE is held on that thread).
class FifoWriter {
public:
  FifoWriter(const std::string& name, const Bytes& bytes)
      : thread_([name, &bytes] {
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          const int fd = open(name.c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) return;
          for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
            if (n <= 0) break;
            at += static_cast<size_t>(n);
          }
          close(fd);
        }) {}
  ~FifoWriter() { thread_.join(); }

private:
  std::thread thread_;
};

TEST(SpoolFailure, AFailedPipeReadEndsTheEncodeWithNoSquishFile) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "spool");
  setenv("TMPDIR", (dir / "spool").c_str(), 1); // this test's own process
  const Bytes source = RepeatedText(4 << 20);
  for (unsigned threads : {1u, 4u})
    for (int readsBefore : {0, 2, 4}) {
      SCOPED_TRACE(Format("%u threads, read %d fails", threads, readsBefore + 1));
      std::filesystem::remove(dir / "fifo");
      ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
      trelk::Error e;
      {
        const FifoWriter writer(dir / "fifo", source);
        const ReadFailures reads(readsBefore, EIO);
        trelk::EncodeStats stats;
        e = trelk::EncodeFile((dir / "fifo").c_str(), (dir / "s.sq").c_str(), stats, {.threads = threads});
      }
      EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceRead) << trelk::ErrorText(e);
      EXPECT_EQ(e.osError, EIO);
      EXPECT_FALSE(FileExists(dir / "s.sq")) << "a squish file of part of the source";
      EXPECT_TRUE(FolderNames(dir / "spool").empty());
    }
}

} // namespace
