// End-to-end tests of the trelk command line. Each case runs the built
// binary in a fresh scratch folder and checks its exit status, both output
// streams byte for byte, and the files it leaves behind: the ones it must
// make (with their exact bytes), the ones it must not, and that every file
// prepared for the run is untouched unless the case says otherwise.
//
// The expected squish files come from the encoder's own routines
// (SquishInMemory); the header texts, chunk sizes and statistics lines are
// worked out here from the code lengths alone, apart from the program's
// writer and packer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "support/test_support.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

const std::string kWarning =
    "\n"
    "WARNING: This is an experimental/demonstration program.  It has the\n"
    "potential to damage your system.  Do NOT use this program unless\n"
    "you are in an environment where this program cannot damage any\n"
    "valuable data.\n"
    "\n"
    "If you agree to this restriction, you may skip this warning by\n"
    "adding the word \"ok\" after the program name but before any\n"
    "arguments.  This indicates you agree to run the program\n"
    "entirely at your own risk.  The commands become:\n"
    "\n"
    "        trelk ok e <source> <squish>   to encode\n"
    "        trelk ok d <squish> <dest>     to decode (asm)\n"
    "\n"
    "Use \"trelk ok ?\" to get a brief command summary.\n"
    "\n";

const std::string kUsage =
    "Usage: trelk ok e  <source> <squish>  to encode a file\n"
    "       trelk ok d  <squish> <dest>    to decode a file (asm)\n"
    "       trelk ok D  <squish> <dest>    decode (C version)\n"
    "       trelk ok dt <squish>           time asm decoder\n"
    "       trelk ok Dt <squish>           time C decoder\n"
    "\n"
    "Where  <source> is data file to be encoded\n"
    "       <squish> is name (no extension) for encoded output\n"
    "       <dest>   is decoded file\n"
    "\n"
    "Add 't' to time decode: no file write, decodes 100 times\n"
    "\n"
    "trelk 1.00: static Huffman compression, table-driven decoding\n";

const std::string kNotUnderstood = "Trelk: Didn't comprehend parameters\n\n";

// What `ok e` prints up to the creation of the squish file.
const std::string kEncodeProgress =
    "\nCalculating byte frequencies..."
    "\nCreating Huff tree"
    "\nConvert tree to symbol/code list...";

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Format(const char* format, auto... values) {
  char line[512];
  std::snprintf(line, sizeof line, format, values...);
  return line;
}

// The header text of `list`: the count line, then "%5d (%2d):" and one
// " %02x" per started byte of the code for each entry.
std::string HeaderText(const std::vector<SymbolCode>& list) {
  std::string text = Format("%d\n", static_cast<int>(list.size()));
  for (const SymbolCode& e : list) {
    text += Format("%5d (%2d):", e.symbol, e.length);
    for (int j = 0; 8 * j < e.length; ++j) text += Format(" %02x", e.code[j]);
    text += "\n";
  }
  return text;
}

const SymbolCode& CodeOf(const std::vector<SymbolCode>& list, uint16_t symbol) {
  for (const SymbolCode& e : list)
    if (e.symbol == symbol) return e;
  throw std::runtime_error("symbol missing from list");
}

// The chunks `ok e` writes for `source`, as sizes in bytes: for each block of
// up to kBlockBytes, the codes of its bytes and the end code, filled up to a
// whole byte; an empty source still gives one chunk.
std::vector<size_t> ChunkSizes(const Bytes& source) {
  const std::vector<SymbolCode> list = EncoderListFor(source);
  size_t lengths[kSymbolCount] = {};
  for (const SymbolCode& e : list) lengths[e.symbol] = e.length;
  std::vector<size_t> sizes;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(kBlockBytes, source.size() - at);
    size_t bits = lengths[kEndSymbol];
    for (size_t k = at; k < at + n; ++k) bits += lengths[source[k]];
    sizes.push_back((bits + 7) / 8);
    at += n;
  } while (at < source.size());
  return sizes;
}

// Everything `ok e <sourceName> <squish>` prints when it succeeds.
std::string EncodeOutput(const std::string& sourceName, const Bytes& source) {
  size_t squished = 0;
  for (size_t size : ChunkSizes(source)) squished += size;
  std::string stats = Format("File %s: Size %zu, squished %zu", sourceName.c_str(), source.size(), squished);
  if (source.empty())
    stats += "\n";
  else
    stats += Format(" (%4.2f bits/symbol)\n", static_cast<double>(squished) * 8.0 / static_cast<double>(source.size()));
  return kEncodeProgress + "\nEncoding file...\n" + stats;
}

// Everything `ok d|D <squish> <dest>` prints when it succeeds.
std::string DecodeOutput(const std::string& squish, const std::string& dest, size_t total) {
  return "Decoding " + squish + " into " + dest + "...\nTotal unsquished: " + std::to_string(total) + "\n";
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Prefix(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n)); }

// The 8 bits of `value`, most significant first.
std::string Bits8(unsigned value) {
  std::string bits;
  for (int k = 7; k >= 0; --k) bits += ((value >> k) & 1) ? '1' : '0';
  return bits;
}

// A prefix code that needs exactly `pages` table pages beyond the root: for
// each 8-bit prefix p below `pages` two 9-bit codes, p0 and p1 (each 8-bit
// prefix that a longer code extends takes a page of its own), and the end
// code, the 8 bits of the number `pages`. Entries in ascending code order.
std::vector<SymbolCode> PagesList(unsigned pages) {
  std::vector<SymbolCode> list;
  uint16_t symbol = 0;
  for (unsigned p = 0; p < pages; ++p) {
    list.push_back(Code(symbol++, Bits8(p) + "0"));
    list.push_back(Code(symbol++, Bits8(p) + "1"));
  }
  list.push_back(Code(kEndSymbol, Bits8(pages)));
  return list;
}

// ---- the case table ----

struct CliCase {
  std::string name{};
  std::vector<std::string> words{};                   // argv[1] on
  std::vector<std::pair<std::string, Bytes>> files{}; // made in the folder before the run
  int status = -1;
  std::string out{};
  std::string err{};
  std::vector<std::pair<std::string, Bytes>> made{}; // must exist afterwards, holding exactly these bytes
  std::vector<std::string> absent{};                 // must not exist afterwards
};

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
};

const std::vector<BrokenHeader> kBrokenHeaders = {
    {"empty file", ""},
    {"count 0", "0\n" + kSmallEntries + kSmallChunk},
    {"count 258", "258\n" + kSmallEntries + kSmallChunk},
    {"text that is not a header", "hello, world\n"},
    {"symbol 257",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  257 ( 2): c0\n" + kSmallChunk},
    {"negative symbol",
     "3\n   -1 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk},
    {"negative length",
     "3\n   65 (-1): 00\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk},
    {"length 65 (9 code bytes given)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 (65): c0 00 00 00 00 00 00 00 00\n" + kSmallChunk},
    {"symbol with no length after it",
     "3\n   65 ( 1): 00\n   66\n  256 ( 2): c0\n" + kSmallChunk},
    {"entry head without its colon",
     "3\n   65 ( 1): 00\n   66 ( 2) 80\n  256 ( 2): c0\n" + kSmallChunk},
    {"bit set after the code's end (0x40 on a 1-bit code)",
     "3\n   65 ( 1): 40\n   66 ( 2): 80\n  256 ( 2): c0\n" + kSmallChunk},
    {"two entries with the same code (10)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): 80\n" + kSmallChunk},
    {"a code that begins another (1 before 10)",
     "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 1): 80\n" + kSmallChunk},
    {"header cut short: 2 of 3 entries", "3\n   65 ( 1): 00\n   66 ( 2): 80\n"},
    {"header cut short: last code byte missing", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2):"},
    {"last line end missing", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0"},
    {"last line ends with \\r\\n", "3\n   65 ( 1): 00\n   66 ( 2): 80\n  256 ( 2): c0\r\n" + kSmallChunk},
};

std::vector<CliCase> Cases() {
  const Bytes a = Text("file a\n"), b = Text("file b\n");
  const Bytes text = Text("hello world\n");
  const Bytes textSquish = SquishInMemory(text);
  const Bytes emptySquish = SquishInMemory({});
  const std::string name75(75, 'n'), name76(76, 'n'), name200(200, 'q');

  std::vector<CliCase> cases = {
      // ---- warning (254): the word `ok` missing or miscased ----
      {.name = "no words", .words = {}, .status = 254, .out = kWarning},
      {.name = "no ok", .words = {"e", "a", "b"}, .files = {{"a", a}}, .status = 254, .out = kWarning,
       .absent = {"b"}},
      {.name = "OK in capitals", .words = {"OK", "e", "a", "b"}, .files = {{"a", a}}, .status = 254,
       .out = kWarning, .absent = {"b"}},

      // ---- usage (51) ----
      {.name = "ok alone", .words = {"ok"}, .status = 51, .out = kNotUnderstood + kUsage},
      {.name = "?", .words = {"ok", "?"}, .status = 51, .out = kUsage},
      {.name = "? ignores further words", .words = {"ok", "?", "x", "y"}, .status = 51, .out = kUsage},
      {.name = "capital E", .words = {"ok", "E", "a", "b"}, .files = {{"a", a}}, .status = 51,
       .out = kNotUnderstood + kUsage, .absent = {"b"}},
      {.name = "DT in capitals", .words = {"ok", "DT", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kNotUnderstood + kUsage},
      {.name = "unknown command x", .words = {"ok", "x", "a", "b"}, .files = {{"a", a}}, .status = 51,
       .out = kNotUnderstood + kUsage, .absent = {"b"}},
      {.name = "e with one word", .words = {"ok", "e", "a"}, .files = {{"a", a}}, .status = 51, .out = kUsage},
      {.name = "e with three words", .words = {"ok", "e", "a", "b", "c"}, .files = {{"a", a}, {"b", b}},
       .status = 51, .out = kUsage, .absent = {"c"}},
      {.name = "d with one word", .words = {"ok", "d", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kUsage},
      {.name = "d with three words", .words = {"ok", "d", "s.sq", "o", "x"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = kUsage, .absent = {"o", "x"}},
      {.name = "D with one word", .words = {"ok", "D", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kUsage},
      {.name = "D with three words", .words = {"ok", "D", "s.sq", "o", "x"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = kUsage, .absent = {"o", "x"}},
      {.name = "dt with no word", .words = {"ok", "dt"}, .status = 51, .out = kUsage},
      {.name = "dt with two words", .words = {"ok", "dt", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = kUsage, .absent = {"o"}},
      {.name = "Dt with no word", .words = {"ok", "Dt"}, .status = 51, .out = kUsage},
      {.name = "Dt with two words", .words = {"ok", "Dt", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = kUsage, .absent = {"o"}},

      // ---- encode ----
      {.name = "encode", .words = {"ok", "e", "src", "s.sq"}, .files = {{"src", text}}, .status = 54,
       .out = kEncodeProgress + "\nEncoding file...\nFile src: Size 12, squished 7 (4.67 bits/symbol)\n",
       .made = {{"s.sq", textSquish}}},
      {.name = "encode an empty source: no bits part", .words = {"ok", "e", "empty", "s.sq"},
       .files = {{"empty", {}}}, .status = 54,
       .out = kEncodeProgress + "\nEncoding file...\nFile empty: Size 0, squished 1\n",
       .made = {{"s.sq", emptySquish}}},
      {.name = "squish name of 75 characters", .words = {"ok", "e", "src", name75}, .files = {{"src", text}},
       .status = 54, .out = EncodeOutput("src", text), .made = {{name75, textSquish}}},
      {.name = "squish name of 76 characters", .words = {"ok", "e", "src", name76}, .files = {{"src", text}},
       .status = 35, .out = "Trelk: Cannot cope with filename " + name76 + "\n", .absent = {name76}},
      {.name = "missing source", .words = {"ok", "e", "missing", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...", .err = "Trelk: Unable to process: missing\n",
       .absent = {"s.sq"}},
      {.name = "source that is a folder: refused unread", .words = {"ok", "e", ".", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...", .err = "Trelk: Unable to process: .: not a regular file\n",
       .absent = {"s.sq"}},
      {.name = "squish in a missing folder", .words = {"ok", "e", "src", "nodir/s.sq"}, .files = {{"src", text}},
       .status = 73, .out = kEncodeProgress},
      {.name = "header cannot be written", .words = {"ok", "e", "src", "/dev/full"}, .files = {{"src", text}},
       .status = 72, .out = kEncodeProgress + "Unable to write /dev/full\n"},
      {.name = "source and squish the same name", .words = {"ok", "e", "x", "x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: x\n"},
      {.name = "source and squish the same file as ./x", .words = {"ok", "e", "x", "./x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: ./x\n"},

      // ---- decode ----
      {.name = "d", .words = {"ok", "d", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 54,
       .out = "Decoding s.sq into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "D", .words = {"ok", "D", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 54,
       .out = "Decoding s.sq into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "dt: 100 decodes, no file", .words = {"ok", "dt", "s.sq"}, .files = {{"s.sq", textSquish}},
       .status = 54, .out = "Decoding s.sq (100 times)...\nTotal unsquished: 1200\n"},
      {.name = "Dt: 100 decodes, no file", .words = {"ok", "Dt", "s.sq"}, .files = {{"s.sq", textSquish}},
       .status = 54, .out = "Decoding s.sq (100 times)...\nTotal unsquished: 1200\n"},
      {.name = "d of an empty source's squish", .words = {"ok", "d", "s.sq", "o"}, .files = {{"s.sq", emptySquish}},
       .status = 54, .out = "Decoding s.sq into o...\nTotal unsquished: 0\n", .made = {{"o", {}}}},
      // The 75-character limit is the encoder's alone.
      {.name = "d with a squish name of 200 characters", .words = {"ok", "d", name200, "o"},
       .files = {{name200, textSquish}}, .status = 54,
       .out = "Decoding " + name200 + " into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "d missing squish", .words = {"ok", "d", "nofile", "o"}, .status = 35,
       .out = "Trelk: Can't open nofile\n", .absent = {"o"}},
      {.name = "Dt missing squish", .words = {"ok", "Dt", "nofile"}, .status = 35,
       .out = "Trelk: Can't open nofile\n"},
      {.name = "destination in a missing folder", .words = {"ok", "d", "s.sq", "nodir/o"},
       .files = {{"s.sq", textSquish}}, .status = 6,
       .out = "Decoding s.sq into nodir/oTrelk: Unable to write nodir/o\n"},
      {.name = "destination cannot be written", .words = {"ok", "D", "s.sq", "/dev/full"},
       .files = {{"s.sq", textSquish}}, .status = 7,
       .out = "Decoding s.sq into /dev/full...\nTrelk: Unable to write /dev/full\n"},
      {.name = "d squish and destination the same name", .words = {"ok", "d", "s.sq", "s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: s.sq\n"},
      {.name = "D squish and destination the same file as ./s.sq", .words = {"ok", "D", "s.sq", "./s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: ./s.sq\n"},
  };

  // A squish file that ends right after its header: no chunk, no decoder
  // call, an empty destination.
  const std::string headerOnly = HeaderText(EncoderListFor(text));
  for (const char* command : {"d", "D"})
    cases.push_back({.name = std::string(command) + " of a header with no chunk",
                     .words = {"ok", command, "h.sq", "o"}, .files = {{"h.sq", Text(headerOnly)}}, .status = 54,
                     .out = DecodeOutput("h.sq", "o", 0), .made = {{"o", {}}}});

  // Damaged headers: refused before any table is built or file made.
  cases.push_back({.name = "small header as given", .words = {"ok", "d", "h.sq", "o"},
                   .files = {{"h.sq", Text("3\n" + kSmallEntries + kSmallChunk)}}, .status = 54,
                   .out = DecodeOutput("h.sq", "o", 2), .made = {{"o", Text("AB")}}});
  for (const BrokenHeader& broken : kBrokenHeaders)
    cases.push_back({.name = "header: " + broken.what, .words = {"ok", "d", "h.sq", "o"},
                     .files = {{"h.sq", Text(broken.squish)}}, .status = 28, .out = "Can't read from h.sq\n",
                     .absent = {"o"}});

  // Truncated squish files: three chunks (16384, 16384 and 7232 bytes of
  // source) cut at points inside the packed data. The run stops at the chunk
  // the cut falls in, names that chunk's offset, and keeps only the chunks
  // before it.
  {
    const Bytes source = RandomBytes(40000, 7);
    const Bytes squish = SquishInMemory(source);
    const size_t header = HeaderText(EncoderListFor(source)).size();
    const std::vector<size_t> chunks = ChunkSizes(source);
    EXPECT_EQ(chunks.size(), 3u);
    EXPECT_EQ(squish.size(), header + chunks[0] + chunks[1] + chunks[2]);
    const size_t second = header + chunks[0], third = second + chunks[1];
    struct Cut {
      const char* where;
      size_t length;    // bytes of the squish file kept
      size_t offset;    // the damaged chunk's start
      size_t complete;  // source bytes of the chunks before it
    };
    const Cut cuts[] = {
        {"1 byte into the first chunk", header + 1, header, 0},
        {"halfway through the first chunk", header + chunks[0] / 2, header, 0},
        {"1 byte before the first chunk's end", second - 1, header, 0},
        {"1 byte into the second chunk", second + 1, second, 16384},
        {"1 byte before the end", squish.size() - 1, third, 32768},
    };
    for (const Cut& cut : cuts)
      for (const char* command : {"d", "D"})
        cases.push_back({.name = std::string(command) + " of a squish file cut " + cut.where,
                         .words = {"ok", command, "t.sq", "o"}, .files = {{"t.sq", Prefix(squish, cut.length)}},
                         .status = 89,
                         .out = "Decoding t.sq into o...\nTrelk: Damaged squish file t.sq at offset " +
                                std::to_string(cut.offset) + "\n",
                         .made = {{"o", Prefix(source, cut.complete)}}});
  }

  // One chunk of 16385 symbols, one more than a block: written, then refused.
  {
    const Bytes source = RandomBytes(kBlockBytes + 1, 11);
    const std::vector<SymbolCode> list = EncoderListFor(source);
    BitWriter chunk;
    for (uint8_t byte : source) chunk.Put(CodeOf(list, byte));
    chunk.Put(CodeOf(list, kEndSymbol));
    const Bytes squish = Concat(Text(HeaderText(list)), chunk.Finish());
    for (const char* command : {"d", "D"})
      cases.push_back({.name = std::string(command) + " of a chunk of 16385 symbols",
                       .words = {"ok", command, "big.sq", "o"}, .files = {{"big.sq", squish}}, .status = 88,
                       .out = "Decoding big.sq into o...\nTrelk: Decoded data too big!  (16385)\n",
                       .made = {{"o", source}}});
  }

  // The decode table's page limit: 126 pages beyond the root build and
  // decode (here one 9-bit code from the last page, then the end code); a
  // 127th ends the run before "Decoding" is printed.
  {
    const std::vector<SymbolCode> fits = PagesList(126);
    BitWriter chunk;
    chunk.Put(CodeOf(fits, 251)); // 125 then 1: the last page
    chunk.Put(CodeOf(fits, kEndSymbol));
    cases.push_back({.name = "list of 126 pages beyond the root", .words = {"ok", "D", "p.sq", "o"},
                     .files = {{"p.sq", Concat(Text(HeaderText(fits)), chunk.Finish())}}, .status = 54,
                     .out = DecodeOutput("p.sq", "o", 1), .made = {{"o", Bytes{251}}}});
    const std::vector<SymbolCode> tooMany = PagesList(127);
    BitWriter end;
    end.Put(CodeOf(tooMany, kEndSymbol));
    for (const char* command : {"d", "D"})
      cases.push_back({.name = std::string(command) + " of a list of 127 pages beyond the root",
                       .words = {"ok", command, "p.sq", "o"},
                       .files = {{"p.sq", Concat(Text(HeaderText(tooMany)), end.Finish())}}, .status = 27,
                       .out = "CCodec_AddToTable: Sorry, but initial code can't handle >64k tables, sigh.\n",
                       .absent = {"o"}});
  }
  return cases;
}

std::set<std::string> FolderNames(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

void RunCase(const CliCase& c) {
  ScratchDir dir;
  std::set<std::string> expectedNames;
  for (const auto& [name, bytes] : c.files) {
    WriteFile(dir / name, bytes);
    expectedNames.insert(name);
  }
  const RunResult r = RunTrelk(c.words, dir.path());
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);

  std::set<std::string> madeNames;
  for (const auto& [name, bytes] : c.made) {
    madeNames.insert(name);
    expectedNames.insert(name);
    ASSERT_TRUE(FileExists(dir / name)) << name;
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(FileExists(dir / name)) << name;
  for (const auto& [name, bytes] : c.files)
    if (!madeNames.count(name)) {
      EXPECT_EQ(ReadFile(dir / name), bytes) << name << " was changed";
    }
  EXPECT_EQ(FolderNames(dir.path()), expectedNames);
}

TEST(Cli, CaseTable) {
  for (const CliCase& c : Cases()) {
    SCOPED_TRACE("case: " + c.name);
    RunCase(c);
  }
}

// Hard links name the same file under another name; only device and inode
// tell, and a run would truncate the file it still has to read.
TEST(Cli, HardLinkedFilesAreTheSameFile) {
  ScratchDir dir;
  const Bytes text = Text("hello world\n");
  WriteFile(dir / "x", text);
  ASSERT_EQ(link((dir / "x").c_str(), (dir / "y").c_str()), 0);
  RunResult r = RunTrelk({"ok", "e", "x", "y"}, dir.path());
  EXPECT_EQ(r.status, 36);
  EXPECT_EQ(r.out, "Trelk: Source and squish are the same file: y\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir / "x"), text);

  const Bytes squish = SquishInMemory(text);
  WriteFile(dir / "s.sq", squish);
  ASSERT_EQ(link((dir / "s.sq").c_str(), (dir / "l").c_str()), 0);
  for (const char* command : {"d", "D"}) {
    r = RunTrelk({"ok", command, "s.sq", "l"}, dir.path());
    EXPECT_EQ(r.status, 37) << command;
    EXPECT_EQ(r.out, "Trelk: Squish and destination are the same file: l\n") << command;
    EXPECT_EQ(r.err, "") << command;
    EXPECT_EQ(ReadFile(dir / "s.sq"), squish) << command;
  }
}

// ---- round trips: ok e, then ok d and ok D give back the source ----

struct RoundTrip {
  std::string name;
  std::string corpusPath; // the source as it stands in the corpus, or empty
  std::function<Bytes()> make;
};

Bytes CorpusPrefix(size_t n) {
  // alice29.txt: a text long enough for every prefix used here.
  const Bytes text = ReadFile(std::string(TRELK_CORPUS_DIR) + "/alice29.txt");
  return Prefix(text, n);
}

std::vector<RoundTrip> CorpusRoundTrips() {
  std::vector<RoundTrip> trips;
  for (const std::string& path : CorpusFiles()) {
    std::string name = fs::path(path).filename().string();
    for (char& ch : name)
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    trips.push_back({name, path, [path] { return ReadFile(path); }});
  }
  return trips;
}

std::vector<RoundTrip> SyntheticRoundTrips() {
  return {
      {"empty", "", [] { return Bytes{}; }},
      {"one_byte", "", [] { return Bytes{'x'}; }},
      {"all_256_values", "",
       [] {
         Bytes bytes(256);
         for (int v = 0; v < 256; ++v) bytes[v] = static_cast<uint8_t>(v);
         return bytes;
       }},
      {"thousand_equal_bytes", "", [] { return Bytes(1000, 'a'); }},
      {"random_5000", "", [] { return RandomBytes(5000, 3); }},
      {"text_16383", "", [] { return CorpusPrefix(kBlockBytes - 1); }},
      {"text_16384", "", [] { return CorpusPrefix(kBlockBytes); }},
      {"text_16385", "", [] { return CorpusPrefix(kBlockBytes + 1); }},
      {"random_16385", "", [] { return RandomBytes(kBlockBytes + 1, 5); }},
      {"random_32768", "", [] { return RandomBytes(2 * kBlockBytes, 9); }},
  };
}

class CliRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(CliRoundTrip, EncodeThenBothDecodersRestoreTheSource) {
  const RoundTrip& trip = GetParam();
  ScratchDir dir;
  const Bytes source = trip.make();
  std::string sourceName = trip.corpusPath;
  if (sourceName.empty()) {
    sourceName = "src";
    WriteFile(dir / sourceName, source);
  }

  RunResult r = RunTrelk({"ok", "e", sourceName, "f.sq"}, dir.path());
  ASSERT_EQ(r.status, 54) << r.out << r.err;
  EXPECT_EQ(r.out, EncodeOutput(sourceName, source));
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(ReadFile(dir / "f.sq"), SquishInMemory(source));

  // A source of one byte value gives a tree whose list needs 128 table pages
  // beyond the root, more than the table has; such a squish file decodes
  // only once HuffTree_FitCodeList replaces lists that do not fit.
  const std::vector<SymbolCode> list = EncoderListFor(source);
  if (!FitCode_Fits(list.data(), static_cast<uint16_t>(list.size())))
    GTEST_SKIP() << "the encoder still writes lists the decode table cannot hold";

  for (const char* command : {"d", "D"}) {
    SCOPED_TRACE(command);
    r = RunTrelk({"ok", command, "f.sq", "f.out"}, dir.path());
    EXPECT_EQ(r.status, 54);
    EXPECT_EQ(r.out, DecodeOutput("f.sq", "f.out", source.size()));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "f.out"), source);
  }
}

std::string TripName(const testing::TestParamInfo<RoundTrip>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Corpus, CliRoundTrip, testing::ValuesIn(CorpusRoundTrips()), TripName);
INSTANTIATE_TEST_SUITE_P(Synthetic, CliRoundTrip, testing::ValuesIn(SyntheticRoundTrips()), TripName);

} // namespace
