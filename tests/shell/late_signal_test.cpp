// SPDX-License-Identifier: MIT
// A signal that arrives while the output is being closed never contradicts
// the file left: the run ends by the signal with the output removed (behind
// a link, or as /dev/stdout, emptied), or with 54 and the whole output.
//
// The close of a big file written over an old one can take tens of
// milliseconds while the system flushes it; here every close of the output
// waits instead (support/slow_close.cpp, preloaded), and the signal is sent
// inside the first close, then in another run inside the second, and so on
// until a run has no such close left.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sanitizer.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

bool IsLink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct LateCase {
  const char* what;
  std::vector<std::string> words;
  std::string file;   // the file the output is, in the run's folder
  bool link = false;  // words[4] is a link to `file`
  bool stdoutFile = false; // words[4] is /dev/stdout, standard output `file`
  bool encode = false;
};

TEST(LateSignal, SignalWhileTheOutputClosesEndsByItWithNoFileOr54WithTheWholeFile) {
  if (kUnderSanitizer) GTEST_SKIP() << "a sanitizer build: its runtime must be the first library loaded";
  if (Launcher()) GTEST_SKIP() << "started through " << Launcher() << ", which the preloaded close would enter";
  const Bytes source = RepeatedText(1 << 20);
  const Bytes squish = SquishInMemory(source);
  const LateCase cases[] = {
      {"decode over an existing file", {"ok", "d", "s.sq", "o"}, "o"},
      {"decode through a link", {"ok", "f", "s.sq", "link"}, "target", true},
      {"decode into /dev/stdout, a file", {"ok", "D", "s.sq", "/dev/stdout"}, "y.out", false, true},
      {"encode through a link", {"ok", "e", "src", "link"}, "target", true, false, true},
      {"encode into /dev/stdout, a file", {"ok", "e", "src", "/dev/stdout"}, "y.out", false, true, true},
  };
  for (const LateCase& c : cases) {
    const Bytes& whole = c.encode ? squish : source;
    int signalled = 0;
    for (int nth = 1; nth <= 4; ++nth) {
      SCOPED_TRACE(testing::Message() << c.what << ", SIGINT in close " << nth);
      ScratchDir dir;
      WriteFile(dir / "src", source);
      WriteFile(dir / "s.sq", squish);
      WriteFile(dir / c.file, RepeatedText(3 << 20)); // an older, bigger file
      ASSERT_EQ(mkdir((dir / "marks").c_str(), 0700), 0);
      if (c.link) {
        ASSERT_EQ(symlink(c.file.c_str(), (dir / "link").c_str()), 0);
      }
      const int out = c.stdoutFile ? open((dir / c.file).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC) : -1;
      TrelkRun run(c.words, dir.path(),
                   {.env = {std::string("LD_PRELOAD=") + TRELK_SLOW_CLOSE_LIBRARY, "TRELK_TEST_SLOW_CLOSE=" + dir / c.file,
                            "TRELK_TEST_SLOW_CLOSE_MARKS=" + dir / "marks", "TRELK_TEST_SLOW_CLOSE_MS=300"},
                    .stdoutFd = out});
      if (out >= 0) close(out);
      const bool inClose = run.WaitUntil([&] { return FileExists(dir / "marks/closing." + std::to_string(nth)); });
      if (inClose) run.Signal(SIGINT);
      const RunResult r = run.Wait();
      if (c.link) {
        EXPECT_TRUE(IsLink(dir / "link")) << "the link was removed";
      }
      const bool kept = c.link || c.stdoutFile; // the name is not the file's: it is emptied
      if (r.status == 54) {
        EXPECT_TRUE(FileExists(dir / c.file) && ReadFile(dir / c.file) == whole) << "54 and not the whole output";
      } else {
        EXPECT_TRUE(inClose) << "status " << r.status << " with no signal sent\n" << r.out << r.err;
        EXPECT_EQ(r.status, 128 + SIGINT) << r.out << r.err;
        if (kept) {
          EXPECT_EQ(FileSize(dir / c.file), 0) << "ended by the signal, and the output left";
        } else {
          EXPECT_FALSE(FileExists(dir / c.file)) << "ended by the signal, and the output left";
        }
      }
      if (!inClose) break; // no close of the output left to send it in
      ++signalled;
    }
    EXPECT_GT(signalled, 0) << c.what << ": no close of the output was seen";
  }
}

} // namespace
