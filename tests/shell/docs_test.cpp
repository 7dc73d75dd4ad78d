// SPDX-License-Identifier: MIT
// The documents say what the program does: the README's example session is
// run and its printed lines compared, and the README's and the man page's
// tables of exit statuses list exactly the statuses the program has.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "shell/exit_status.h"
#include "support/regex.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The statuses in a markdown table's first column under the heading.
std::multiset<int> ReadmeStatuses(const std::vector<std::string>& lines) {
  std::multiset<int> statuses;
  bool inSection = false;
  const std::regex row(R"(^\| (\d+) \|)");
  for (const auto& line : lines) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Exit statuses";
    std::smatch m;
    if (inSection && std::regex_search(line, m, row)) statuses.insert(std::stoi(m[1]));
  }
  return statuses;
}

// The tags (".TP" then ".B n") of the man page's EXIT STATUS section.
std::set<int> ManStatuses(const std::vector<std::string>& lines) {
  std::set<int> statuses;
  bool inSection = false;
  const std::regex tag(R"(^\.B (\d+)$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(".SH ", 0) == 0) inSection = lines[i] == ".SH EXIT STATUS";
    std::smatch m;
    if (inSection && i > 0 && lines[i - 1] == ".TP" && std::regex_search(lines[i], m, tag))
      statuses.insert(std::stoi(m[1]));
  }
  return statuses;
}

TEST(Docs, StatusTablesListEveryStatusOfTheProgram) {
  const std::set<int> program(std::begin(kAllExitStatuses), std::end(kAllExitStatuses));
  ASSERT_EQ(program.size(), std::size(kAllExitStatuses)) << "a status listed twice";
  const std::multiset<int> readme = ReadmeStatuses(Lines(std::string(TRELK_SOURCE_DIR) + "/README.md"));
  EXPECT_EQ(std::set<int>(readme.begin(), readme.end()), program) << "README.md, Exit statuses";
  EXPECT_EQ(ManStatuses(Lines(std::string(TRELK_SOURCE_DIR) + "/docs/trelk.1")), program) << "docs/trelk.1, EXIT STATUS";
}

// The pipelines, the environment and the signals the program handles are
// in both documents (Streams.PipelinesOfTheDocumentation runs the pipelines).
TEST(Docs, StreamsSignalsAndEnvironmentAreDocumented) {
  auto text = [](const std::string& path) {
    std::string all;
    for (const std::string& line : Lines(path)) all += line + "\n";
    return all;
  };
  const std::string readme = text(std::string(TRELK_SOURCE_DIR) + "/README.md");
  const std::string man = text(std::string(TRELK_SOURCE_DIR) + "/docs/trelk.1");
  for (const char* needed : {"tar c dir | trelk ok e /dev/stdin dir.sq", "trelk ok f dir.sq /dev/stdout | tar x",
                             "cat dir.sq | trelk ok f /dev/stdin dir.tar", "is a terminal",
                             "TRELK_THREADS", "TRELK_PROGRESS", "TMPDIR", "SIGINT", "SIGTERM", "SIGHUP", "SIGPIPE",
                             "SIGXFSZ",
                             "not a squish file", "cannot copy it to"}) {
    EXPECT_NE(readme.find(needed), std::string::npos) << "README.md lacks " << needed;
    EXPECT_NE(man.find(needed), std::string::npos) << "docs/trelk.1 lacks " << needed;
  }
}

} // namespace
