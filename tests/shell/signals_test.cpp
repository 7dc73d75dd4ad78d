// SPDX-License-Identifier: MIT
// End-to-end tests of the endings a user or the system forces: SIGINT,
// SIGTERM or SIGHUP in the middle of a decode (the destination goes, the run
// ends by the signal), a squish name that is a symbolic link (a failure or a
// signal leaves the link and an empty target, never a half-written squish),
// and the file-size limit (SIGXFSZ ignored: the write fails, the command's
// own cleanup runs and it ends with its status).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/cli_cases.h"
#include "support/stream_run.h"
#include "support/test_support.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One big squish file for every decode case here: 160 MB of text
// (WriteBigSource), which the fastest decoder takes a few tenths of a second
// to write, time enough to catch each run at its work.
class BigSquish : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    WriteBigSource(*dir_ / "big");
    const RunResult r = RunTrelk({"ok", "e", "big", "big.sq"}, dir_->path());
    ASSERT_EQ(r.status, 54) << r.out << r.err;
    fs::remove(*dir_ / "big");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string Squish() { return *dir_ / "big.sq"; }
  static ScratchDir* dir_;
};
ScratchDir* BigSquish::dir_ = nullptr;

// ---- an interrupted decode leaves nothing ----

TEST_F(BigSquish, InterruptedDecodeRemovesTheDestination) {
  struct Case {
    const char* command;
    int signal;
    bool existing; // the destination existed before the run
  };
  const Case cases[] = {
      {"d", SIGINT, false}, {"D", SIGTERM, false}, {"f", SIGHUP, false}, {"f", SIGPIPE, false},
      {"D", SIGINT, true},  {"d", SIGHUP, true},   {"f", SIGTERM, true},  {"d", SIGPIPE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ", " + strsignal(c.signal) + (c.existing ? ", an existing destination" : ""));
    ScratchDir dir;
    if (c.existing) WriteFile(dir / "o", std::string("an older file\n"));
    TrelkRun run({"ok", c.command, Squish(), "o"}, dir.path());
    // Open means created or truncated; then it grows.
    const bool writing = run.WaitUntil([&] { return HasOpen(run.pid(), dir / "o") && FileSize(dir / "o") > 0; });
    run.Signal(c.signal);
    const RunResult r = run.Wait();
    ASSERT_TRUE(writing) << "the run ended before it wrote: " << r.status << r.out << r.err;
    EXPECT_EQ(r.status, 128 + c.signal);
    EXPECT_FALSE(FileExists(dir / "o")) << "the destination was left";
    EXPECT_TRUE(FileExists(Squish()));
  }
}

// A destination that is no regular file is not the run's to remove: a FIFO
// here, with a reader that takes what the decode writes.
TEST_F(BigSquish, InterruptedDecodeLeavesAFifoDestination) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread reader([&] {
    const int fd = open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
  });
  TrelkRun run({"ok", "D", Squish(), "fifo"}, dir.path());
  const bool open = run.WaitUntil([&] { return HasOpen(run.pid(), dir / "fifo"); });
  run.Signal(SIGTERM);
  const RunResult r = run.Wait();
  reader.join();
  ASSERT_TRUE(open) << "the run ended before it opened the FIFO: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  struct stat st;
  EXPECT_TRUE(lstat((dir / "fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was removed";
}

// ---- a reader that leaves early ----

// A pipe for the run's standard output, read and closed by the test as
// `| head` reads and closes it.
struct OutputPipe {
  OutputPipe() {
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  }
  ~OutputPipe() {
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  }
  // The write end goes to the run; the test keeps only the read end.
  void Started() { CloseEnd(1); }
  // Reads until `done` holds for what came (or the pipe ends), then closes.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::string taken;
    char buffer[4096];
    while (!done(taken)) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      taken.append(buffer, static_cast<size_t>(n));
    }
    CloseEnd(0);
    return taken;
  }
  void CloseEnd(int end) {
    close(fds[end]);
    fds[end] = -1;
  }
  int fds[2] = {-1, -1};
};

// `trelk ok d|D|f big.sq /dev/stdout | head -c 1000`: the run ends by
// SIGPIPE as other tools do, the reader had the data's first bytes, and no
// file is left.
TEST_F(BigSquish, DecodeIntoAPipeWhoseReaderLeavesEndsBySigpipe) {
  const Bytes start = RepeatedText(1000);
  for (const char* command : {"d", "D", "f"}) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    OutputPipe out;
    TrelkRun run({"ok", command, Squish(), "/dev/stdout"}, dir.path(), {.stdoutFd = out.fds[1]});
    out.Started();
    const std::string taken = out.ReadUntil([](const std::string& t) { return t.size() >= 1000; });
    const RunResult r = run.Wait();
    EXPECT_EQ(r.status, 128 + SIGPIPE);
    ASSERT_GE(taken.size(), 1000u);
    EXPECT_TRUE(std::equal(start.begin(), start.end(), taken.begin())) << "not the data's first bytes";
    EXPECT_EQ(r.err, "Decoding " + Squish() + " into /dev/stdout...\n");
    EXPECT_TRUE(FolderNames(dir.path()).empty());
  }
}

// `trelk ok e src s.sq | head -n 1`: the texts' reader leaves after the first
// line; the run ends by SIGPIPE at its next text and leaves no spool and no
// half-written squish file. From a pipe that delivers the source only after
// the reader has gone, that text comes before the squish file is made; from
// a big file the run may be further on, and whatever it left is the whole
// squish file (its last text comes after it).
TEST(ReaderLeaves, EncodeWhoseTextsReaderLeavesEndsBySigpipe) {
  ScratchDir files;
  WriteBigSource(files / "big");
  ASSERT_EQ(RunTrelk({"ok", "e", "big", "whole.sq"}, files.path()).status, 54);
  const Bytes whole = ReadFile(files / "whole.sq");
  for (const bool fromPipe : {false, true}) {
    SCOPED_TRACE(fromPipe ? "source a pipe" : "source a file");
    ScratchDir dir;
    fs::create_directory(dir / "spool");
    int in[2] = {-1, -1};
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    OutputPipe out;
    TrelkRun run({"ok", "e", fromPipe ? "/dev/stdin" : files / "big", "s.sq"}, dir.path(),
                 {.env = {"TMPDIR=spool"}, .stdinFd = in[0], .stdoutFd = out.fds[1]});
    close(in[0]);
    out.Started();
    const std::string taken = out.ReadUntil([](const std::string& t) { return t.find('\n') != std::string::npos; });
    if (fromPipe) {
      const Bytes source = RepeatedText(1 << 20);
      sigset_t pipe, old;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, &old); // a run that ended early must not end the test by it
      EXPECT_EQ(write(in[1], source.data(), source.size()), static_cast<ssize_t>(source.size()));
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    close(in[1]);
    const RunResult r = run.Wait();
    EXPECT_EQ(r.status, 128 + SIGPIPE) << r.err;
    EXPECT_EQ(taken.substr(0, 1), "\n");
    if (fromPipe) {
      EXPECT_FALSE(FileExists(dir / "s.sq"));
    } else if (FileExists(dir / "s.sq")) {
      EXPECT_TRUE(ReadFile(dir / "s.sq") == whole) << "a half-written squish file";
    }
    EXPECT_TRUE(FolderNames(dir / "spool").empty());
  }
}

// ---- a squish name that is a symbolic link ----

// A failure after the squish file was opened through a link: the link stays,
// its target is empty. The file-size limit stands in for a full disk.
TEST(Links, FailedEncodeThroughALinkLeavesAnEmptyTarget) {
  const Bytes source = CorpusFile("alice29.txt");
  const size_t header = HeaderBytes(EncoderListFor(source)).size();
  struct Case {
    const char* what;
    bool targetExists;
    uint64_t limit;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"in the header", true, header / 2, 72, kEncodeProgress + "Unable to write s.sq\n"},
      {"in the first chunk", true, header + 100, 74, kEncodeProgress + "\nEncoding file...\nUnable to write s.sq\n"},
      {"in the first chunk, a link to no file yet", false, header + 100, 74,
       kEncodeProgress + "\nEncoding file...\nUnable to write s.sq\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "src", source);
    if (c.targetExists) WriteFile(dir / "target", std::string("an older file\n"));
    ASSERT_EQ(symlink("target", (dir / "s.sq").c_str()), 0);
    const RunResult r = RunStreams({"ok", "e", "src", "s.sq"}, dir.path(), {.fileSizeLimit = c.limit});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "trelk: s.sq: File too large\n");
    EXPECT_TRUE(IsLink(dir / "s.sq")) << "the link was removed";
    EXPECT_EQ(FileSize(dir / "target"), 0) << "the target holds a partial squish";
  }
}

TEST(Links, InterruptedEncodeThroughALinkLeavesAnEmptyTarget) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
    SCOPED_TRACE(strsignal(sig));
    fs::remove(dir / "s.sq");
    fs::remove(dir / "target");
    ASSERT_EQ(symlink("target", (dir / "s.sq").c_str()), 0);
    TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
    const bool writing = run.WaitUntil([&] { return FileSize(dir / "target") > 20000; });
    run.Signal(sig);
    const RunResult r = run.Wait();
    ASSERT_TRUE(writing) << "the run ended before it wrote a chunk: " << r.status << r.out << r.err;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_TRUE(IsLink(dir / "s.sq")) << "the link was removed";
    EXPECT_EQ(FileSize(dir / "target"), 0) << "the target holds a partial squish";
  }
}

// ---- the file-size limit ----

// SIGXFSZ would end the run with a half-written file; ignored, the write
// fails with EFBIG and the command ends as after any failed write.
TEST(FileSizeLimit, EncodeEndsWith74AndLeavesNothing) {
  ScratchDir dir;
  const Bytes source = CorpusFile("alice29.txt");
  WriteFile(dir / "src", source);
  const uint64_t limit = HeaderBytes(EncoderListFor(source)).size() + 5000;
  const RunResult r = RunStreams({"ok", "e", "src", "s.sq"}, dir.path(), {.fileSizeLimit = limit});
  EXPECT_EQ(r.status, 74);
  EXPECT_EQ(r.out, kEncodeProgress + "\nEncoding file...\nUnable to write s.sq\n");
  EXPECT_EQ(r.err, "trelk: s.sq: File too large\n");
  EXPECT_FALSE(FileExists(dir / "s.sq"));
}

TEST(FileSizeLimit, DecodeEndsWith7) {
  const Bytes source = CorpusFile("alice29.txt");
  for (const char* command : {"d", "D", "f"}) {
    SCOPED_TRACE(command);
    ScratchDir dir;
    WriteFile(dir / "s.sq", SquishInMemory(source));
    const RunResult r = RunStreams({"ok", command, "s.sq", "o"}, dir.path(), {.fileSizeLimit = 3 * kBlockBytes + 5});
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "Decoding s.sq into o...\nTrelk: Unable to write o\n");
    EXPECT_EQ(r.err, "trelk: o: File too large\n");
    // What was written before the failing write stays, as after any failure.
    ASSERT_TRUE(FileExists(dir / "o"));
    const Bytes written = ReadFile(dir / "o");
    EXPECT_TRUE(written.size() <= 3 * kBlockBytes + 5 &&
                std::equal(written.begin(), written.end(), source.begin()));
  }
}

} // namespace
