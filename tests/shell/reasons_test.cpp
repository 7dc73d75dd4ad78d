// SPDX-License-Identifier: MIT
// End-to-end tests of the reason lines: where a failure comes from the
// system, the program's own text stays as it was and one line follows on
// standard error, "trelk: NAME: REASON", the system's description of the
// errno. (The case tables of the other command-line tests hold the missing
// files, missing folders, full devices and file-size limits; these are the
// folders named where a file belongs.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cli_cases.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

TEST(Reasons, FolderWhereAFileBelongs) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"ok", "d", "dir", "o"}, 28, "Can't read from dir\n", "trelk: dir: Is a directory\n"},
      {{"ok", "e", "src", "dir"}, 73, kEncodeProgress, "trelk: dir: Is a directory\n"},
      {{"ok", "f", "s.sq", "dir"}, 6, "Decoding s.sq into dirTrelk: Unable to write dir\n",
       "trelk: dir: Is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1] + " " + c.words[2] + " " + c.words[3]);
    ScratchDir dir;
    std::filesystem::create_directory(dir / "dir");
    WriteFile(dir / "src", Text("hello world\n"));
    WriteFile(dir / "s.sq", SquishInMemory(Text("hello world\n")));
    const RunResult r = RunTrelk(c.words, dir.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(FolderNames(dir.path()), (std::set<std::string>{"dir", "src", "s.sq"}));
    EXPECT_TRUE(FolderNames(dir / "dir").empty());
  }
}

} // namespace
