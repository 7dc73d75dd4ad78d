// SPDX-License-Identifier: MIT
// The file-level calls through the public header: the steps in their order,
// the bytes on disk (the whole-buffer encode's, for every thread count), and
// the errors with the system's errno, the cleanup after them included.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/platform_testing.h"
#include "api/program.h"
#include "support/test_support.h"
#include "trelk/trelk.h"

using namespace trelk_test;

namespace {

struct StepLog {
  std::vector<trelk::Step> steps;
  bool fdsValid = true;
  static void Record(void* user, trelk::Step step, int fd) {
    auto* log = static_cast<StepLog*>(user);
    log->steps.push_back(step);
    if ((step == trelk::Step::kSquishCreated || step == trelk::Step::kDestCreated) && fd < 0) log->fdsValid = false;
  }
  trelk::Callbacks callbacks() { return {this, Record, nullptr}; }
};

TEST(Files, EncodeAndDecodeGoThroughTheirStepsInOrder) {
  using trelk::Step;
  ScratchDir dir;
  const Bytes source = RepeatedText(100000);
  WriteFile(dir / "src", source);
  StepLog encode;
  trelk::EncodeStats stats;
  ASSERT_FALSE(trelk::Api_EncodeFile((dir / "src").c_str(), (dir / "s.sq").c_str(), stats, {.threads = 1},
                                     encode.callbacks()));
  EXPECT_EQ(encode.steps, (std::vector<Step>{Step::kCount, Step::kTree, Step::kList, Step::kSquishCreate,
                                             Step::kSquishCreated, Step::kPack}));
  EXPECT_TRUE(encode.fdsValid);
  const Bytes squish = SquishInMemory(source);
  EXPECT_TRUE(ReadFile(dir / "s.sq") == squish);
  EXPECT_EQ(stats.sourceBytes, source.size());
  EXPECT_EQ(stats.squishedBytes, squish.size() - HeaderBytes(EncoderListFor(source)).size());

  for (const trelk::DecoderKind kind :
       {trelk::DecoderKind::kThreaded, trelk::DecoderKind::kPortable, trelk::DecoderKind::kFast}) {
    StepLog decode;
    uint64_t total = 0;
    ASSERT_FALSE(trelk::Api_DecodeFile((dir / "s.sq").c_str(), (dir / "o").c_str(), total,
                                       {.decoder = kind, .threads = 1}, 1, decode.callbacks()));
    EXPECT_EQ(decode.steps, (std::vector<Step>{Step::kDecode, Step::kDestCreated, Step::kChunks}));
    EXPECT_TRUE(decode.fdsValid);
    EXPECT_EQ(total, source.size());
    EXPECT_TRUE(ReadFile(dir / "o") == source);
  }
  // Timing: no destination, every repetition counted.
  StepLog timing;
  uint64_t total = 0;
  ASSERT_FALSE(trelk::Api_DecodeFile((dir / "s.sq").c_str(), nullptr, total,
                                     {.decoder = trelk::DecoderKind::kFast, .threads = 1}, 3, timing.callbacks()));
  EXPECT_EQ(timing.steps, (std::vector<Step>{Step::kDecode, Step::kChunks}));
  EXPECT_EQ(total, 3 * source.size());
}

// The public calls report their progress through the options, up to the
// whole of the total.
TEST(Files, PublicCallsReportProgress) {
  struct Log {
    uint64_t done = 0, total = 0, decoded = 0;
    size_t calls = 0;
    static void Progress(void* user, uint64_t done, uint64_t total) {
      auto& log = *static_cast<Log*>(user);
      log.done = done, log.total = total, ++log.calls;
    }
    static void Decoded(void* user, uint64_t bytes) { static_cast<Log*>(user)->decoded = bytes; }
  };
  ScratchDir dir;
  const Bytes source = RepeatedText(size_t{5} << 20);
  WriteFile(dir / "src", source);
  Log encode;
  trelk::EncodeStats stats;
  ASSERT_FALSE(trelk::EncodeFile((dir / "src").c_str(), (dir / "s.sq").c_str(), stats,
                                 {.threads = 2, .callbacks = {.user = &encode, .progress = Log::Progress}}));
  EXPECT_GT(encode.calls, 1u);
  EXPECT_EQ(encode.total, source.size());
  EXPECT_LE(encode.done, encode.total);
  for (const unsigned threads : {1u, 3u}) {
    Log decode;
    uint64_t total = 0;
    ASSERT_FALSE(trelk::DecodeFile(
        (dir / "s.sq").c_str(), (dir / "o").c_str(), total,
        {.threads = threads, .callbacks = {.user = &decode, .progress = Log::Progress, .decoded = Log::Decoded}}));
    EXPECT_GT(decode.calls, 0u) << threads;
    EXPECT_EQ(decode.total, std::filesystem::file_size(dir / "s.sq")) << threads;
    EXPECT_LE(decode.decoded, source.size()) << threads;
    EXPECT_TRUE(ReadFile(dir / "o") == source) << threads;
  }
}

// Every thread count writes the one-thread bytes and decodes them back.
TEST(Files, EveryThreadCountWritesTheSameFile) {
  ScratchDir dir;
  const Bytes source = RepeatedText(5 << 20);
  WriteFile(dir / "src", source);
  const Bytes squish = SquishInMemory(source);
  for (const unsigned threads : {1u, 2u, 7u, 0u}) {
    SCOPED_TRACE(threads);
    trelk::EncodeStats stats;
    ASSERT_FALSE(trelk::EncodeFile((dir / "src").c_str(), (dir / "s.sq").c_str(), stats, {.threads = threads}));
    EXPECT_TRUE(ReadFile(dir / "s.sq") == squish);
    uint64_t total = 0;
    ASSERT_FALSE(trelk::DecodeFile((dir / "s.sq").c_str(), (dir / "o").c_str(), total,
                                   {.decoder = trelk::DecoderKind::kFast, .threads = threads}));
    EXPECT_TRUE(ReadFile(dir / "o") == source);
  }
}

TEST(Files, ErrorsSayWhichStepFailedAndWhy) {
  ScratchDir dir;
  WriteFile(dir / "src", Text("hello world\n"));
  WriteFile(dir / "s.sq", SquishInMemory(Text("hello world\n")));
  WriteFile(dir / "text", Text("hello, world\n"));
  trelk::EncodeStats stats;
  uint64_t total = 0;
  auto at = [&](const char* name) { return dir / name; };

  trelk::Error e = trelk::EncodeFile(at("missing").c_str(), at("x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceOpen);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::EncodeFile(at("src").c_str(), at("nodir/x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishCreate);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::EncodeFile(at("src").c_str(), at("src").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSameFile);
  e = trelk::EncodeFile(dir.path().c_str(), at("x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceNotRegular);
  EXPECT_EQ(e.osError, 0);
  EXPECT_FALSE(FileExists(at("x.sq")));

  e = trelk::DecodeFile(at("missing").c_str(), at("o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishOpen);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::DecodeFile(at("text").c_str(), at("o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kHeaderRead);
  EXPECT_EQ(e.value, 1u); // the count line
  EXPECT_EQ(e.osError, 0);
  e = trelk::DecodeFile(at("s.sq").c_str(), at("nodir/o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kDestCreate);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::DecodeFile(at("s.sq").c_str(), at("s.sq").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSameFile);
  EXPECT_FALSE(FileExists(at("o")));
}

// Faults planted in the platform layer's reads and writes: each is reported
// as what failed, with the errno of the call that failed.
TEST(Files, PlantedFaultsAreReportedAsWhatFailed) {
  ScratchDir dir;
  const Bytes source = RepeatedText(100000);
  WriteFile(dir / "src", source);
  const Bytes squish = SquishInMemory(source);
  WriteFile(dir / "s.sq", squish);
  trelk::EncodeStats stats;
  uint64_t total = 0;

  // A read that fails for want of kernel memory is a failed read (20), not
  // the encoder's own buffers (48).
  {
    const ReadFailures reads(0, ENOMEM);
    const trelk::Error e = trelk::EncodeFile((dir / "src").c_str(), (dir / "x.sq").c_str(), stats, {.threads = 1});
    EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceRead);
    EXPECT_EQ(e.osError, ENOMEM);
  }
  // A write that takes no bytes sets no errno; it is reported as EIO, on
  // encode and on decode, and whatever errno was left by earlier calls.
  {
    const StalledWrites writes(0);
    const trelk::Error e = trelk::EncodeFile((dir / "src").c_str(), (dir / "x.sq").c_str(), stats, {.threads = 1});
    EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishWrite);
    EXPECT_EQ(e.osError, EIO);
    EXPECT_FALSE(FileExists(dir / "x.sq"));
  }
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "squish from a pipe" : "squish from a file");
    std::string name = dir / "s.sq";
    int ends[2] = {-1, -1};
    if (pipe) {
      // The squish file fits the pipe's buffer; its name is the pipe's in
      // /proc/self/fd, which opens the pipe itself.
      ASSERT_EQ(::pipe(ends), 0);
      ASSERT_EQ(write(ends[1], squish.data(), squish.size()), static_cast<ssize_t>(squish.size()));
      close(ends[1]);
      name = "/proc/self/fd/" + std::to_string(ends[0]);
    }
    trelk::Error e;
    {
      const StalledWrites writes(0);
      e = trelk::DecodeFile(name.c_str(), (dir / "o").c_str(), total, {.threads = 1});
    }
    if (pipe) close(ends[0]);
    EXPECT_EQ(e.kind, trelk::ErrorKind::kDestWrite);
    EXPECT_EQ(e.osError, EIO);
  }
}

} // namespace

// A source from a pipe is spooled to a file with no name. Where the spool
// folder's file system refuses O_TMPFILE (here through the testing hook;
// always on systems without it) the file gets a name and loses it before a
// byte is written: while the copy is being written the folder is empty, and
// the process holds the removed file.
namespace {

struct SpoolWatch {
  std::string folder;
  bool checked = false, folderEmpty = true, heldRemoved = false;
  static void Progress(void* user, uint64_t, uint64_t) {
    auto& w = *static_cast<SpoolWatch*>(user);
    if (w.checked) return;
    w.checked = true;
    w.folderEmpty = FolderNames(w.folder).empty();
    for (const std::string& fd : FolderNames("/proc/self/fd")) {
      char target[4096];
      const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind(w.folder + "/trelk-spool-", 0) == 0 && link.find("(deleted)") != std::string::npos)
        w.heldRemoved = true;
    }
  }
};

} // namespace

TEST(Files, SpoolWithoutUnnamedFilesLeavesNoNamedCopy) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "spool");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const Bytes source = RepeatedText(3 << 20);
  std::thread writer([&] {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    for (size_t at = 0; at < source.size();) {
      const ssize_t n = write(fd, source.data() + at, source.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    close(fd);
  });
  const char* saved = std::getenv("TMPDIR");
  const std::string savedValue = saved ? saved : "";
  setenv("TMPDIR", (dir / "spool").c_str(), 1);
  trelk::Platform_RefuseUnnamedFiles(true);
  SpoolWatch watch{dir / "spool"};
  trelk::EncodeStats stats;
  const trelk::Error e = trelk::Api_EncodeFile((dir / "fifo").c_str(), (dir / "s.sq").c_str(), stats,
                                               {.threads = 2}, {&watch, nullptr, SpoolWatch::Progress});
  trelk::Platform_RefuseUnnamedFiles(false);
  if (saved) setenv("TMPDIR", savedValue.c_str(), 1);
  else unsetenv("TMPDIR");
  writer.join();
  ASSERT_FALSE(e) << trelk::ErrorText(e);
  EXPECT_TRUE(ReadFile(dir / "s.sq") == SquishInMemory(source));
  ASSERT_TRUE(watch.checked) << "no progress while the pipe was copied";
  EXPECT_TRUE(watch.folderEmpty) << "a named copy of the source in the spool folder";
  EXPECT_TRUE(watch.heldRemoved) << "the spool is not the fallback's removed file";
  EXPECT_TRUE(FolderNames(dir / "spool").empty());
}
