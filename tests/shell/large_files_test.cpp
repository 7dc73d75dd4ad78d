// SPDX-License-Identifier: MIT
// A source past 4 GiB, end to end: sizes, offsets and counts keep their 64
// bits on every machine, a 32-bit one included (where a build without large
// file offsets stops at 2 GiB). The source is sparse, a hole between two
// pieces of text, so the test costs its reads and the squish file's 512 MiB,
// not 4 GiB of disk; it skips where the filesystem cannot hold it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "support/stream_run.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;

// Writes `bytes` at `offset` of `fd`; false on any failure.
bool WriteAt(int fd, const Bytes& bytes, uint64_t offset) {
  return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
}

TEST(LargeFiles, SourcePast4GiBRoundTrips) {
  ScratchDir dir;
  const Bytes head = Text("the first bytes of a large file\n"), tail = RandomBytes(70000, 9);
  const uint64_t size = 4 * kGiB + 4096 + tail.size();
  struct statvfs fs {};
  if (statvfs(dir.path().c_str(), &fs) != 0 || uint64_t{fs.f_bavail} * fs.f_frsize < 2 * kGiB)
    GTEST_SKIP() << "needs 2 GiB free in " << dir.path() << " for the squish file";
  const std::string source = dir / "big";
  {
    const int fd = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const bool made = ftruncate(fd, static_cast<off_t>(size)) == 0 && WriteAt(fd, head, 0) &&
                      WriteAt(fd, tail, size - tail.size());
    struct stat st {};
    const bool sparse = made && fstat(fd, &st) == 0 && uint64_t(st.st_blocks) * 512 < kGiB;
    close(fd);
    if (!sparse) GTEST_SKIP() << "the filesystem of " << dir.path() << " holds no sparse file of 4 GiB";
  }

  const RunResult e = RunTrelk({"ok", "e", "big", "big.sq"}, dir.path(), {.seconds = 600});
  ASSERT_EQ(e.status, 54) << e.out << e.err;
  EXPECT_NE(e.out.find("Size " + std::to_string(size) + ","), std::string::npos) << e.out;

  // The fast-table decode reads the squish file in pieces at 64-bit offsets
  // on every thread; its bytes go to cmp through a pipe, so no 4 GiB are
  // written.
  const std::string script = LaunchShellWords() + " ok f big.sq /dev/stdout | cmp - big";
  const RunResult d = RunStreams({"-c", script}, dir.path(), {.seconds = 600, .program = "/bin/sh"});
  EXPECT_EQ(d.status, 0) << d.out << d.err;
  EXPECT_NE(d.err.find("Total unsquished: " + std::to_string(size) + "\n"), std::string::npos) << d.err;
}

} // namespace
