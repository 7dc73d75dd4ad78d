// SPDX-License-Identifier: MIT
// Damaged squish files through every decode command: headers broken in one
// way each (28, nothing made), files cut short inside the packed data (89,
// the offset of the chunk the cut falls in, only the chunks before it
// kept), a chunk of more symbols than a block (88), and damaged files that
// decode the same way whatever the heap held.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "support/cli_cases.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

// A small header of three entries (A = 0, B = 10, end = 11) and a chunk for
// it; the damaged headers below are this one with one thing broken.
const std::string kSmallEntries =
    "   65 ( 1): 00\n"
    "   66 ( 2): 80\n"
    "  256 ( 2): c0\n";
const std::string kSmallChunk = "\x58"; // 0 10 11 000: A, B, end, fill

struct BrokenHeader {
  std::string what;
  std::string squish;
  int line; // the header line where reading stops: 1 the count, k + 1 entry k
};

const std::vector<BrokenHeader> kBrokenHeaders = {
    {"empty file", "", 1},
    {"count 0", "0\n" + kSmallEntries + kSmallChunk, 1},
    {"count 258", "258\n" + kSmallEntries + kSmallChunk, 1},
    {"text that is not a header", "hello, world\n", 1},
    {"symbol 257",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  257 ( 2): c0\n" + kSmallChunk, 4},
    {"negative symbol",
     "3\n   -1 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk, 2},
    {"negative length",
     "3\n   65 (-1): 00\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk, 2},
    {"length 65 (9 code bytes given)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 (65): c0 00 00 00 00 00 00 00 00\n" + kSmallChunk, 4},
    {"symbol with no length after it",
     "3\n   65 ( 1): 00\n   66\n  256 ( 2): c0\n" + kSmallChunk, 3},
    {"entry head without its colon",
     "3\n   65 ( 1): 00\n   66 ( 2) 80\n  256 ( 2): c0\n" + kSmallChunk, 3},
    {"bit set after the code's end (0x40 on a 1-bit code)",
     "3\n   65 ( 1): 40\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk, 2},
    {"two entries with the same code (10)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): 80\n" + kSmallChunk, 4},
    {"a code that begins another (1 before 10)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 1): 80\n" + kSmallChunk, 4},
    {"header cut short: 2 of 3 entries", "3\n   65 ( 1): 00\n   66 ( 2): 80\n", 4},
    {"header cut short: last code byte missing", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2):", 4},
    {"last line end missing", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0", 4},
    {"last line ends with \\r\\n", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0\r\n" + kSmallChunk, 4},
};

// The squish file of 40000 random bytes, three chunks, for the truncation
// cases; start[k] is chunk k's offset.
struct ThreeChunks {
  Bytes source;
  Bytes squish;
  size_t start[3];
};

ThreeChunks TruncationFile() {
  ThreeChunks f{RandomBytes(40000, 7), {}, {}};
  f.squish = SquishInMemory(f.source);
  const std::vector<size_t> chunks = ChunkSizes(f.source);
  f.start[0] = HeaderText(EncoderListFor(f.source)).size();
  f.start[1] = f.start[0] + chunks.at(0);
  f.start[2] = f.start[1] + chunks.at(1);
  if (chunks.size() != 3 || f.squish.size() != f.start[2] + chunks[2])
    throw std::logic_error("the truncation cases expect three chunks");
  return f;
}

std::vector<CliCase> DamagedCases() {
  std::vector<CliCase> cases;

  // Damaged headers: refused before any table is built or file made.
  cases.push_back({.name = "small header as given", .words = {"ok", "d", "h.sq", "o"},
                   .files = {{"h.sq", Text("3\n" + kSmallEntries + kSmallChunk)}}, .status = 54,
                   .out = DecodeOutput("h.sq", "o", 2), .made = {{"o", Text("AB")}}});
  for (const BrokenHeader& broken : kBrokenHeaders)
    cases.push_back({.name = "header: " + broken.what, .words = {"ok", "d", "h.sq", "o"},
                     .files = {{"h.sq", Text(broken.squish)}}, .status = 28, .out = "Can't read from h.sq\n",
                     .err = "trelk: h.sq: not a squish file (header line " + std::to_string(broken.line) + ")\n",
                     .absent = {"o"}});

  // Truncated squish files: three chunks (16384, 16384 and 7232 bytes of
  // source) cut at points inside the packed data. The run stops at the chunk
  // the cut falls in, names that chunk's offset, and keeps only the chunks
  // before it.
  {
    const ThreeChunks f = TruncationFile();
    struct Cut {
      const char* where;
      size_t length;   // bytes of the squish file kept
      size_t offset;   // the damaged chunk's start
      size_t complete; // source bytes of the chunks before it
    };
    const Cut cuts[] = {
        {"1 byte into the first chunk", f.start[0] + 1, f.start[0], 0},
        {"halfway through the first chunk", (f.start[0] + f.start[1]) / 2, f.start[0], 0},
        {"1 byte before the first chunk's end", f.start[1] - 1, f.start[0], 0},
        {"1 byte into the second chunk", f.start[1] + 1, f.start[1], 16384},
        {"1 byte before the end", f.squish.size() - 1, f.start[2], 32768},
    };
    for (const Cut& cut : cuts)
      for (const char* command : kDecodeCommands)
        cases.push_back({.name = std::string(command) + " of a squish file cut " + cut.where,
                         .words = {"ok", command, "t.sq", "o"},
                         .files = {{"t.sq", Prefix(f.squish, cut.length)}},
                         .status = 89,
                         .out = "Decoding t.sq into o...\nTrelk: Damaged squish file t.sq at offset " +
                                std::to_string(cut.offset) + "\n",
                         .made = {{"o", Prefix(f.source, cut.complete)}}});
  }

  // One chunk of 16385 symbols, one more than a block: written, then refused.
  {
    const Bytes source = RandomBytes(kBlockBytes + 1, 11);
    const std::vector<SymbolCode> list = EncoderListFor(source);
    BitWriter chunk;
    for (uint8_t byte : source) chunk.Put(CodeOf(list, byte));
    chunk.Put(CodeOf(list, kEndSymbol));
    const Bytes squish = Concat({Text(HeaderText(list)), chunk.Finish()});
    for (const char* command : kDecodeCommands)
      cases.push_back({.name = std::string(command) + " of a chunk of 16385 symbols",
                       .words = {"ok", command, "big.sq", "o"}, .files = {{"big.sq", squish}}, .status = 88,
                       .out = "Decoding big.sq into o...\nTrelk: Decoded data too big!  (16385)\n",
                       .made = {{"o", source}}});
  }
  return cases;
}

class CliDamaged : public testing::TestWithParam<CliCase> {};

TEST_P(CliDamaged, Run) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, CliDamaged, testing::ValuesIn(DamagedCases()), CaseName());

// The decode run zeroes its input area, so a decoder that runs past a short
// read sees the same bytes there on every run, whatever the heap held. glibc
// fills fresh heap blocks from MALLOC_PERTURB_, and MALLOC_MMAP_THRESHOLD_
// keeps the work block on the heap rather than in zeroed fresh pages.
TEST(CliDamagedHeap, DecodesAlikeWhateverTheHeapHeld) {
  const Bytes single = SquishInMemory(RepeatedText(10000));
  const Bytes three = SquishInMemory(RepeatedText(40000));
  struct Damaged {
    const char* what;
    Bytes squish;
  };
  const Damaged files[] = {
      {"its only chunk cut short", Prefix(single, single.size() - 100)},
      {"the last of three chunks cut short", Prefix(three, three.size() - 100)},
      // Zero bits are the first code again and again, never the end code:
      // the portable decoder stops at its symbol limit, the threaded one at
      // the end of the input area.
      {"a chunk of zero bytes", Concat({HeaderBytes(EncoderListFor(RepeatedText(10000))), Bytes(30000, 0)})},
  };
  for (const Damaged& file : files)
    for (const char* command : kDecodeCommands) {
      SCOPED_TRACE(std::string(file.what) + ", " + command);
      ScratchDir dir;
      WriteFile(dir / "s.sq", file.squish);
      struct Outcome {
        RunResult run;
        Bytes written;
      };
      std::vector<Outcome> outcomes;
      for (const char* perturb : {"1", "85", "170", "254"}) {
        fs::remove(dir / "o");
        RunResult r = RunTrelk({"ok", command, "s.sq", "o"}, dir.path(),
                               {.env = {std::string("MALLOC_PERTURB_=") + perturb, "MALLOC_MMAP_THRESHOLD_=1048576"}});
        outcomes.push_back({r, FileExists(dir / "o") ? ReadFile(dir / "o") : Bytes{}});
      }
      const Outcome& first = outcomes.front();
      EXPECT_NE(first.run.status, 54) << "the file is not damaged";
      for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.run.status, first.run.status);
        EXPECT_EQ(o.run.out, first.run.out);
        EXPECT_EQ(o.run.err, first.run.err);
        EXPECT_TRUE(o.written == first.written) << "the destinations differ";
      }
    }
}

} // namespace
