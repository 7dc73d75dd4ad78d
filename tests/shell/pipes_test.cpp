// End-to-end tests of the standard streams: a squish file or destination
// that is standard output (its texts then go to standard error, never into
// the data), a source read from a pipe or FIFO (copied to the spool while it
// is counted), and a squish file read from a pipe. Each case runs the built
// binary with its streams set up as a shell would (stream_run.h) and checks
// the status, both streams and the files left behind.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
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

std::string String(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The sources of the cases: a short text, and 100 KB of text, several
// blocks, whose squish file has several chunks.
const Bytes& Small() {
  static const Bytes text = Text("hello world\n");
  return text;
}
const Bytes& Large() {
  static const Bytes text = [] {
    const Bytes piece = CorpusFile("alice29.txt");
    Bytes bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = piece[i % piece.size()];
    return bytes;
  }();
  return text;
}

// Where the last chunk of the squish file of `source` starts: the file's
// size less that chunk's, the codes of the last block and the end code.
size_t LastChunkOffset(const Bytes& source) {
  const std::vector<SymbolCode> list = EncoderListFor(source);
  size_t lengths[kSymbolCount] = {};
  for (const SymbolCode& e : list) lengths[e.symbol] = e.length;
  size_t bits = lengths[kEndSymbol];
  for (size_t k = (source.size() - 1) / kBlockBytes * kBlockBytes; k < source.size(); ++k) bits += lengths[source[k]];
  return SquishInMemory(source).size() - (bits + 7) / 8;
}

struct StreamCase {
  std::string name;
  std::vector<std::string> words;
  std::vector<std::pair<std::string, std::function<Bytes()>>> files{}; // made before the run
  std::vector<std::string> folders{};                                 // made before the run; must end empty
  StreamOptions run{};
  int status = 54;
  std::function<std::string()> out{};
  std::function<std::string()> err{};
  std::vector<std::pair<std::string, std::function<Bytes()>>> made{}; // must exist, holding these bytes
};

void PrintTo(const StreamCase& c, std::ostream* os) {
  *os << '"' << c.name << "\": trelk";
  for (const auto& w : c.words) *os << ' ' << w;
}

std::function<Bytes()> SquishOf(const Bytes& (*source)()) {
  return [source] { return SquishInMemory(source()); };
}
std::function<std::string()> Is(const std::string& text) {
  return [text] { return text; };
}

std::vector<StreamCase> Cases() {
  std::vector<StreamCase> cases;
  // ---- the squish file is standard output: texts to standard error ----
  for (const char* name : {"/dev/stdout", "/dev/fd/1", "x.sq"})
    cases.push_back({.name = std::string("encode into ") + name + ", standard output the file x.sq",
                     .words = {"ok", "e", "src", name},
                     .files = {{"src", [] { return Large(); }}},
                     .run = {.stdoutFile = "x.sq"},
                     .out = Is(""),
                     .err = [] { return EncodeOutput("src", Large()); },
                     .made = {{"x.sq", SquishOf(Large)}}});
  cases.push_back({.name = "encode into /dev/stdout, standard output a pipe",
                   .words = {"ok", "e", "src", "/dev/stdout"},
                   .files = {{"src", [] { return Large(); }}},
                   .out = [] { return String(SquishInMemory(Large())); },
                   .err = [] { return EncodeOutput("src", Large()); }});
  // A failure's texts follow them: the header write into /dev/full.
  cases.push_back({.name = "encode into /dev/stdout, standard output /dev/full",
                   .words = {"ok", "e", "src", "/dev/stdout"},
                   .files = {{"src", [] { return Small(); }}},
                   .run = {.stdoutFile = "/dev/full"},
                   .status = 72,
                   .out = Is(""),
                   .err = Is(kEncodeProgress + "Unable to write /dev/stdout\ntrelk: /dev/stdout: No space left on device\n")});

  // ---- the destination is standard output ----
  for (const char* command : {"d", "D", "f"}) {
    const std::string c = command;
    cases.push_back({.name = c + " into /dev/stdout, standard output a pipe",
                     .words = {"ok", command, "s.sq", "/dev/stdout"},
                     .files = {{"s.sq", SquishOf(Large)}},
                     .out = [] { return String(Large()); },
                     .err = [] { return DecodeOutput("s.sq", "/dev/stdout", Large().size()); }});
    cases.push_back({.name = c + " into the file standard output is",
                     .words = {"ok", command, "s.sq", "o"},
                     .files = {{"s.sq", SquishOf(Large)}},
                     .run = {.stdoutFile = "o"},
                     .out = Is(""),
                     .err = [] { return DecodeOutput("s.sq", "o", Large().size()); },
                     .made = {{"o", [] { return Large(); }}}});
    // A damaged file: what came before the damaged chunk is the data, the
    // texts stay out of it.
    cases.push_back({.name = c + " of a cut file into /dev/stdout",
                     .words = {"ok", command, "s.sq", "/dev/stdout"},
                     .files = {{"s.sq",
                                [] {
                                  Bytes squish = SquishInMemory(Large());
                                  squish.resize(squish.size() - 10);
                                  return squish;
                                }}},
                     .status = 89,
                     .out = [] { return String(Bytes(Large().begin(), Large().begin() + 6 * kBlockBytes)); },
                     .err = [] {
                       return "Decoding s.sq into /dev/stdout...\nTrelk: Damaged squish file s.sq at offset " +
                              std::to_string(LastChunkOffset(Large())) + "\n";
                     }});
  }

  // ---- a source read from a pipe ----
  cases.push_back({.name = "source a pipe",
                   .words = {"ok", "e", "/dev/stdin", "s.sq"},
                   .folders = {"spool"},
                   .run = {.stdinBytes = Large(), .env = {"TMPDIR=spool"}},
                   .out = [] { return EncodeOutput("/dev/stdin", Large()); },
                   .err = Is(""),
                   .made = {{"s.sq", SquishOf(Large)}}});
  cases.push_back({.name = "source an empty pipe",
                   .words = {"ok", "e", "/dev/stdin", "s.sq"},
                   .run = {.stdinBytes = Bytes{}},
                   .out = [] { return EncodeOutput("/dev/stdin", {}); },
                   .err = Is(""),
                   .made = {{"s.sq", [] { return SquishInMemory({}); }}}});
  cases.push_back({.name = "source a pipe, squish /dev/stdout",
                   .words = {"ok", "e", "/dev/stdin", "/dev/stdout"},
                   .run = {.stdinBytes = Large()},
                   .out = [] { return String(SquishInMemory(Large())); },
                   .err = [] { return EncodeOutput("/dev/stdin", Large()); }});
  cases.push_back({.name = "source a pipe, no spool folder",
                   .words = {"ok", "e", "/dev/stdin", "s.sq"},
                   .run = {.stdinBytes = Large(), .env = {"TMPDIR=nodir"}},
                   .status = 62,
                   .out = Is("\nCalculating byte frequencies..."),
                   .err = Is("Trelk: Unable to process: /dev/stdin: cannot copy it to nodir\n"
                             "trelk: nodir: No such file or directory\n")});
  // The file-size limit stands in for a full disk: the copy fails part-way.
  cases.push_back({.name = "source a pipe, the spool full",
                   .words = {"ok", "e", "/dev/stdin", "s.sq"},
                   .folders = {"spool"},
                   .run = {.stdinBytes = Large(), .fileSizeLimit = 20000, .env = {"TMPDIR=spool"}},
                   .status = 62,
                   .out = Is("\nCalculating byte frequencies..."),
                   .err = Is("Trelk: Unable to process: /dev/stdin: cannot copy it to spool\n"
                             "trelk: spool: File too large\n")});
  return cases;
}

class Streams : public testing::TestWithParam<StreamCase> {};

TEST_P(Streams, Run) {
  const StreamCase& c = GetParam();
  ScratchDir dir;
  std::set<std::string> names;
  for (const auto& [name, bytes] : c.files) {
    WriteFile(dir / name, bytes());
    names.insert(name);
  }
  for (const std::string& folder : c.folders) {
    fs::create_directory(dir / folder);
    names.insert(folder);
  }
  if (!c.run.stdoutFile.empty() && c.run.stdoutFile[0] != '/') names.insert(c.run.stdoutFile);
  const RunResult r = RunStreams(c.words, dir.path(), c.run);
  EXPECT_EQ(r.status, c.status);
  EXPECT_TRUE(r.out == c.out()) << "standard output: " << r.out.size() << " bytes, " << c.out().size() << " expected";
  if (c.err) EXPECT_EQ(r.err, c.err());
  for (const auto& [name, bytes] : c.made) {
    names.insert(name);
    ASSERT_TRUE(FileExists(dir / name)) << name;
    EXPECT_TRUE(ReadFile(dir / name) == bytes()) << name << " differs";
  }
  EXPECT_EQ(FolderNames(dir.path()), names);
  for (const std::string& folder : c.folders) EXPECT_TRUE(FolderNames(dir / folder).empty()) << folder << " is not empty";
}

std::string CaseName(const testing::TestParamInfo<StreamCase>& info) {
  std::string name;
  for (char ch : info.param.name) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Streams, testing::ValuesIn(Cases()), CaseName);

// A FIFO gives its bytes once, like a pipe: they are copied to the spool as
// they are counted. The writer here is another process's end, as in use.
TEST(Streams, FifoSourceIsEncoded) {
  ScratchDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open((dir / "fifo").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, Large().data(), Large().size());
    close(fd);
  });
  const RunResult r = RunStreams({"ok", "e", "fifo", "s.sq"}, dir.path(), {.seconds = 20});
  writer.join();
  EXPECT_EQ(r.status, 54);
  EXPECT_EQ(r.out, EncodeOutput("fifo", Large()));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(FileExists(dir / "s.sq") && ReadFile(dir / "s.sq") == SquishInMemory(Large()));
}

} // namespace
