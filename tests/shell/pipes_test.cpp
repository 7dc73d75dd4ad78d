// SPDX-License-Identifier: MIT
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
  // `stdout` and `stdin` are links in the case's folder to /proc/self/fd/1
  // and /proc/self/fd/0, as /dev/stdout and /dev/stdin are (kStreamLinks).
  // ---- the squish file is standard output: texts to standard error ----
  for (const char* name : {"stdout", "/dev/fd/1", "x.sq"})
    cases.push_back({.name = std::string("encode into ") + name + ", standard output the file x.sq",
                     .words = {"ok", "e", "src", name},
                     .files = {{"src", [] { return Large(); }}},
                     .run = {.stdoutFile = "x.sq"},
                     .out = Is(""),
                     .err = [] { return EncodeOutput("src", Large()); },
                     .made = {{"x.sq", SquishOf(Large)}}});
  cases.push_back({.name = "encode into stdout, standard output a pipe",
                   .words = {"ok", "e", "src", "stdout"},
                   .files = {{"src", [] { return Large(); }}},
                   .out = [] { return String(SquishInMemory(Large())); },
                   .err = [] { return EncodeOutput("src", Large()); }});
  // A failure's texts follow them: the header write into a full device (the
  // test's own, "full").
  cases.push_back({.name = "encode into stdout, standard output a full device",
                   .words = {"ok", "e", "src", "stdout"},
                   .files = {{"src", [] { return Small(); }}},
                   .run = {.stdoutFile = "full"},
                   .status = 72,
                   .out = Is(""),
                   .err = Is(kEncodeProgress + "Unable to write stdout\ntrelk: stdout: No space left on device\n")});

  // ---- the destination is standard output ----
  for (const char* command : {"d", "D", "f"}) {
    const std::string c = command;
    cases.push_back({.name = c + " into stdout, standard output a pipe",
                     .words = {"ok", command, "s.sq", "stdout"},
                     .files = {{"s.sq", SquishOf(Large)}},
                     .out = [] { return String(Large()); },
                     .err = [] { return DecodeOutput("s.sq", "stdout", Large().size()); }});
    cases.push_back({.name = c + " into the file standard output is",
                     .words = {"ok", command, "s.sq", "o"},
                     .files = {{"s.sq", SquishOf(Large)}},
                     .run = {.stdoutFile = "o"},
                     .out = Is(""),
                     .err = [] { return DecodeOutput("s.sq", "o", Large().size()); },
                     .made = {{"o", [] { return Large(); }}}});
    // A damaged file: what came before the damaged chunk is the data, the
    // texts stay out of it.
    cases.push_back({.name = c + " of a cut file into stdout",
                     .words = {"ok", command, "s.sq", "stdout"},
                     .files = {{"s.sq",
                                [] {
                                  Bytes squish = SquishInMemory(Large());
                                  squish.erase(squish.end() - 10, squish.end());
                                  return squish;
                                }}},
                     .status = 89,
                     .out = [] { return String(Bytes(Large().begin(), Large().begin() + 6 * kBlockBytes)); },
                     .err = [] {
                       return "Decoding s.sq into stdout...\nTrelk: Damaged squish file s.sq at offset " +
                              std::to_string(LastChunkOffset(Large())) + "\n";
                     }});
  }

  // ---- a source read from a pipe ----
  cases.push_back({.name = "source a pipe",
                   .words = {"ok", "e", "stdin", "s.sq"},
                   .folders = {"spool"},
                   .run = {.stdinBytes = Large(), .env = {"TMPDIR=spool"}},
                   .out = [] { return EncodeOutput("stdin", Large()); },
                   .err = Is(""),
                   .made = {{"s.sq", SquishOf(Large)}}});
  cases.push_back({.name = "source an empty pipe",
                   .words = {"ok", "e", "stdin", "s.sq"},
                   .run = {.stdinBytes = Bytes{}},
                   .out = [] { return EncodeOutput("stdin", {}); },
                   .err = Is(""),
                   .made = {{"s.sq", [] { return SquishInMemory({}); }}}});
  cases.push_back({.name = "source a pipe, squish stdout",
                   .words = {"ok", "e", "stdin", "stdout"},
                   .run = {.stdinBytes = Large()},
                   .out = [] { return String(SquishInMemory(Large())); },
                   .err = [] { return EncodeOutput("stdin", Large()); }});
  cases.push_back({.name = "source a pipe, no spool folder",
                   .words = {"ok", "e", "stdin", "s.sq"},
                   .run = {.stdinBytes = Large(), .env = {"TMPDIR=nodir"}},
                   .status = 62,
                   .out = Is("\nCalculating byte frequencies..."),
                   .err = Is("Trelk: Unable to process: stdin: cannot copy it to nodir\n"
                             "trelk: nodir: No such file or directory\n")});
  // The file-size limit stands in for a full disk: the copy fails part-way.
  cases.push_back({.name = "source a pipe, the spool full",
                   .words = {"ok", "e", "stdin", "s.sq"},
                   .folders = {"spool"},
                   .run = {.stdinBytes = Large(), .fileSizeLimit = 20000, .env = {"TMPDIR=spool"}},
                   .status = 62,
                   .out = Is("\nCalculating byte frequencies..."),
                   .err = Is("Trelk: Unable to process: stdin: cannot copy it to spool\n"
                             "trelk: spool: File too large\n")});
  return cases;
}

class Streams : public testing::TestWithParam<StreamCase> {};

// The standard streams by names in the test's folder, links to
// /proc/self/fd/N as the machine's /dev/stdout and /dev/stdin are: the cases
// name these, so a fault that removed or replaced the file it writes or reads
// shows here, and the machine's own names are never at stake.
const std::pair<const char*, const char*> kStreamLinks[] = {{"stdout", "/proc/self/fd/1"},
                                                            {"stdin", "/proc/self/fd/0"}};

TEST_P(Streams, Run) {
  const StreamCase& c = GetParam();
  ScratchDir dir;
  std::set<std::string> names;
  for (const auto& [name, target] : kStreamLinks) {
    fs::create_symlink(target, dir / name);
    names.insert(name);
  }
  if (c.run.stdoutFile == "full") {
    if (const std::string why = MakeDevice(dir / "full", kFullMajor, kFullMinor); !why.empty()) GTEST_SKIP() << why;
  }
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
  if (c.err) {
    EXPECT_EQ(r.err, c.err());
  }
  for (const auto& [name, bytes] : c.made) {
    names.insert(name);
    ASSERT_TRUE(FileExists(dir / name)) << name;
    EXPECT_TRUE(ReadFile(dir / name) == bytes()) << name << " differs";
  }
  EXPECT_EQ(FolderNames(dir.path()), names);
  for (const std::string& folder : c.folders) EXPECT_TRUE(FolderNames(dir / folder).empty()) << folder << " is not empty";
  if (c.run.stdoutFile == "full") {
    EXPECT_TRUE(IsDevice(dir / "full", kFullMajor, kFullMinor)) << "the device was removed";
  }
  for (const auto& [name, target] : kStreamLinks) {
    std::error_code missing;
    EXPECT_TRUE(fs::is_symlink(dir / name, missing) && fs::read_symlink(dir / name, missing) == target)
        << name << " was removed or replaced";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Streams, testing::ValuesIn(Cases()), CaseName());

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

// A source of several of the spool's parts from a pipe: on every thread
// count the squish file is the one of the same bytes from a file, and a
// spool that fills up part-way ends with 62, the copy's texts and no squish
// file, whichever part's write failed first.
TEST(Streams, PipeSourceOnEveryThreadCount) {
  const Bytes source = Concat({RepeatedText((size_t{5} << 20) + 12345), HighBytes(300000, 7)});
  const Bytes squish = SquishInMemory(source);
  for (const char* threads : {"1", "2", "8"}) {
    for (const bool full : {false, true}) {
      SCOPED_TRACE(std::string(threads) + " threads" + (full ? ", the spool full" : ""));
      ScratchDir dir;
      fs::create_directory(dir / "spool");
      const RunResult r =
          RunStreams({"ok", "e", "/dev/stdin", "s.sq"}, dir.path(),
                     {.stdinBytes = source,
                      .fileSizeLimit = full ? (uint64_t{3} << 20) / 2 : kRunFileSizeLimit,
                      .env = {"TMPDIR=spool", std::string("TRELK_THREADS=") + threads}});
      if (full) {
        EXPECT_EQ(r.status, 62);
        EXPECT_EQ(r.out, "\nCalculating byte frequencies...");
        EXPECT_EQ(r.err, "Trelk: Unable to process: /dev/stdin: cannot copy it to spool\n"
                         "trelk: spool: File too large\n");
        EXPECT_FALSE(FileExists(dir / "s.sq"));
      } else {
        EXPECT_EQ(r.status, 54) << r.err;
        EXPECT_EQ(r.out, EncodeOutput("/dev/stdin", source));
        EXPECT_TRUE(FileExists(dir / "s.sq") && ReadFile(dir / "s.sq") == squish) << "another squish file";
      }
      EXPECT_TRUE(FolderNames(dir / "spool").empty());
    }
  }
}

// A pipe's bytes are lost once read: when the squish file could not be
// created (no such folder, a file in the path, a folder that takes no new
// names), the encode ends with 73 and the reason before it reads the pipe.
// The test holds the FIFO open at both ends with bytes in it, which are all
// still there when the run has ended (a run that read them would wait for
// more until its time ran out).
TEST(Streams, PipeIntoAFolderThatTakesNoFileIsNotRead) {
  struct Case {
    const char* squish;
    const char* reason;
    bool needsNonRoot; // root writes into any folder
  };
  const Case cases[] = {
      {"nodir/x.sq", "No such file or directory", false},
      {"file/x.sq", "Not a directory", false},
      {"ro/x.sq", "Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.squish);
    if (c.needsNonRoot && geteuid() == 0) continue;
    ScratchDir dir;
    WriteFile(dir / "file", Text("a file\n"));
    std::filesystem::create_directory(dir / "ro");
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int fifo = open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    const Bytes held(size_t{1} << 16, 'x'); // within a pipe's buffer
    ASSERT_EQ(write(fifo, held.data(), held.size()), static_cast<ssize_t>(held.size()));
    const RunResult r = RunStreams({"ok", "e", "fifo", c.squish}, dir.path(), {.seconds = 10});
    EXPECT_EQ(r.status, 73);
    EXPECT_EQ(r.out, "\nCalculating byte frequencies...");
    EXPECT_EQ(r.err, std::string("trelk: ") + c.squish + ": " + c.reason + "\n");
    std::vector<char> left(2 * held.size());
    EXPECT_EQ(read(fifo, left.data(), left.size()), static_cast<ssize_t>(held.size())) << "the run read the pipe";
    close(fifo);
    std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all);
  }
}

} // namespace

namespace {

// ---- a squish file read from a pipe ----

// Every decode command reads a squish file from a pipe as it reads it from
// the file: the same status, texts (with the other name), damaged-chunk
// offsets and destination bytes, for whole, cut and damaged files.
struct PipedSquish {
  std::string name;
  std::function<Bytes()> squish;
};

void PrintTo(const PipedSquish& p, std::ostream* os) { *os << p.name; }

std::vector<PipedSquish> PipedSquishFiles() {
  return {
      {"whole", [] { return SquishInMemory(Large()); }},
      {"cut_inside_the_last_chunk",
       [] {
         Bytes squish = SquishInMemory(Large());
         squish.erase(squish.end() - 10, squish.end());
         return squish;
       }},
      {"cut_inside_the_first_chunk",
       [] { return Prefix(SquishInMemory(Large()), HeaderBytes(EncoderListFor(Large())).size() + 100); }},
      // Zero bits are the first code again and again, never the end code.
      {"a_chunk_of_zero_bytes",
       [] { return Concat({HeaderBytes(EncoderListFor(Large())), Bytes(30000, 0)}); }},
      {"not_a_squish_file", [] { return Text("hello, world\n"); }},
      {"empty", [] { return Bytes{}; }},
  };
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

class PipedSquishes : public testing::TestWithParam<PipedSquish> {};

TEST_P(PipedSquishes, DecodeAsFromTheFile) {
  const Bytes squish = GetParam().squish();
  for (const char* command : {"d", "D", "f", "dt", "Dt", "ft"}) {
    SCOPED_TRACE(command);
    const bool timing = command[1] == 't';
    std::vector<std::string> fromFile{"ok", command, "s.sq"}, fromPipe{"ok", command, "/dev/stdin"};
    if (!timing) {
      fromFile.push_back("o");
      fromPipe.push_back("o");
    }
    ScratchDir dir;
    WriteFile(dir / "s.sq", squish);
    const RunResult file = RunStreams(fromFile, dir.path());
    const Bytes fileOut = FileExists(dir / "o") ? ReadFile(dir / "o") : Bytes{};
    fs::remove(dir / "o");
    const RunResult pipe = RunStreams(fromPipe, dir.path(), {.stdinBytes = squish});
    EXPECT_EQ(pipe.status, file.status);
    EXPECT_EQ(Replace(pipe.out, "/dev/stdin", "s.sq"), file.out);
    EXPECT_EQ(Replace(pipe.err, "/dev/stdin", "s.sq"), file.err);
    EXPECT_EQ(FileExists(dir / "o"), !timing && file.status != 28);
    if (FileExists(dir / "o")) {
      EXPECT_TRUE(ReadFile(dir / "o") == fileOut) << "the destinations differ";
    }
    if (GetParam().name == "whole") {
      EXPECT_EQ(pipe.status, 54);
      if (!timing) {
        EXPECT_TRUE(fileOut == Large());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, PipedSquishes, testing::ValuesIn(PipedSquishFiles()),
                         [](const testing::TestParamInfo<PipedSquish>& test) { return test.param.name; });

// A closed standard input and output must not become the squish file's or the
// destination's number, with the texts then written into the data.
TEST(Streams, ClosedStandardOutputTakesNoText) {
  ScratchDir dir;
  WriteFile(dir / "src", Large());
  const std::string trelk = LaunchShellWords();
  const std::string script = trelk + " ok e src s.sq <&- >&-; echo $? >&2;" + trelk +
                             " ok D s.sq o <&- >&-; echo $? >&2";
  const RunResult r = RunStreams({"-c", script}, dir.path(), {.program = "/bin/sh"});
  EXPECT_EQ(r.err, "54\n54\n");
  EXPECT_TRUE(FileExists(dir / "s.sq") && ReadFile(dir / "s.sq") == SquishInMemory(Large()));
  EXPECT_TRUE(FileExists(dir / "o") && ReadFile(dir / "o") == Large());
}

// The pipelines of the documentation, through a shell, as they stand there.
TEST(Streams, PipelinesOfTheDocumentation) {
  if (access("/bin/tar", X_OK) != 0 && access("/usr/bin/tar", X_OK) != 0) GTEST_SKIP() << "needs tar";
  ScratchDir dir;
  fs::create_directories(dir / "dir/sub");
  WriteFile(dir / "dir/a", Large());
  WriteFile(dir / "dir/sub/b", Text("hello world\n"));
  WriteFile(dir / "src", Large());
  // The program (with the test launcher's words, if any) is the script's
  // function `trelk`.
  const std::string script =
      "trelk() { " + LaunchShellWords() + " \"$@\"; };"
      "tar c dir | trelk ok e /dev/stdin dir.sq >/dev/null; [ $? -eq 54 ] || exit 1;"
      "mkdir back && cd back || exit 2;"
      "trelk ok f ../dir.sq /dev/stdout 2>/dev/null | tar x || exit 3;"
      "cd .. && diff -r dir back/dir || exit 4;"
      "trelk ok e src /dev/stdout 2>/dev/null > x.sq; trelk ok e src y.sq >/dev/null;"
      "cmp x.sq y.sq || exit 6;"
      "trelk ok D x.sq /dev/stdout 2>/dev/null | cmp - src || exit 7;"
      "cat dir.sq | trelk ok f /dev/stdin dir.tar >/dev/null; [ $? -eq 54 ] || exit 8;"
      "trelk ok f dir.sq /dev/stdout 2>/dev/null | cmp - dir.tar || exit 9";
  const RunResult r = RunStreams({"-c", script}, dir.path(), {.program = "/bin/sh"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace
