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
//
// Beyond the table: round trips through both decoders, blocks that pack
// into more than one chunk may hold, sources that are not regular files,
// encodes that fail or are interrupted (no squish file may stay behind), and
// damaged files decoded over heaps that held different bytes. Every run is
// bounded in time and in the size of the files it writes (RunTrelk).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <concepts>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "decoders/decode_harness.h"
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
    "       trelk ok f  <squish> <dest>    decode (fast table)\n"
    "       trelk ok ft <squish>           time fast-table decoder\n"
    "\n"
    "Where  <source> is data file to be encoded\n"
    "       <squish> is name (no extension) for encoded output\n"
    "       <dest>   is decoded file\n"
    "\n"
    "Add 't' to time decode: no file write, decodes 100 times\n"
    "\n"
    "trelk 1.00: static Huffman compression, table-driven decoding\n";

// The decode commands, one per decoder: every decode case runs with each.
constexpr const char* kDecodeCommands[] = {"d", "D", "f"};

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

// A value made when its test runs. The table is built while the tests are
// registered, and so again in each fresh process a death test starts, where
// the encoder must not have run yet (HuffTreeDeathTest): whatever comes from
// the encoder is made later, in the case's own test.
template <class T>
class Later {
 public:
  Later() : Later(T{}) {}
  template <class U>
    requires std::convertible_to<U, T>
  Later(U&& value) : make_([v = T(std::forward<U>(value))] { return v; }) {}
  template <class F>
    requires(std::is_invocable_r_v<T, F> && !std::convertible_to<F, T>)
  Later(F make) : make_(std::move(make)) {}
  T operator()() const { return make_(); }

 private:
  std::function<T()> make_;
};

using Files = std::vector<std::pair<std::string, Later<Bytes>>>;

struct CliCase {
  std::string name{};
  std::vector<std::string> words{}; // argv[1] on
  Files files{};                    // made in the folder before the run
  int status = -1;
  Later<std::string> out{};
  std::string err{};
  Files made{};                      // must exist afterwards, holding exactly these bytes
  std::vector<std::string> absent{}; // must not exist afterwards
  RunOptions run{};                  // standard input, time limit
};

void PrintTo(const CliCase& c, std::ostream* os) {
  *os << '"' << c.name << "\": trelk";
  for (const std::string& word : c.words) *os << ' ' << word;
}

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

const ThreeChunks& TruncationFile() {
  static const ThreeChunks file = [] {
    ThreeChunks f{RandomBytes(40000, 7), {}, {}};
    f.squish = SquishInMemory(f.source);
    const std::vector<size_t> chunks = ChunkSizes(f.source);
    f.start[0] = HeaderText(EncoderListFor(f.source)).size();
    f.start[1] = f.start[0] + chunks.at(0);
    f.start[2] = f.start[1] + chunks.at(1);
    if (chunks.size() != 3 || f.squish.size() != f.start[2] + chunks[2])
      throw std::logic_error("the truncation cases expect three chunks");
    return f;
  }();
  return file;
}

std::vector<CliCase> Cases() {
  const Bytes a = Text("file a\n"), b = Text("file b\n");
  const Bytes text = Text("hello world\n");
  const Later<Bytes> textSquish = [text] { return SquishInMemory(text); };
  const Later<Bytes> emptySquish = [] { return SquishInMemory({}); };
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
      {.name = "question mark prints the usage", .words = {"ok", "?"}, .status = 51, .out = kUsage},
      {.name = "question mark ignores further words", .words = {"ok", "?", "x", "y"}, .status = 51, .out = kUsage},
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
      {.name = "f with one word", .words = {"ok", "f", "s.sq"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kUsage},
      {.name = "ft with two words", .words = {"ok", "ft", "s.sq", "o"}, .files = {{"s.sq", textSquish}},
       .status = 51, .out = kUsage, .absent = {"o"}},
      {.name = "F in capitals", .words = {"ok", "F", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 51,
       .out = kNotUnderstood + kUsage, .absent = {"o"}},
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
       .status = 54, .out = [text] { return EncodeOutput("src", text); }, .made = {{name75, textSquish}}},
      {.name = "squish name of 76 characters", .words = {"ok", "e", "src", name76}, .files = {{"src", text}},
       .status = 35, .out = "Trelk: Cannot cope with filename " + name76 + "\n", .absent = {name76}},
      {.name = "missing source", .words = {"ok", "e", "missing", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...",
       .err = "Trelk: Unable to process: missing\ntrelk: missing: No such file or directory\n",
       .absent = {"s.sq"}},
      {.name = "source that is a folder: refused unread", .words = {"ok", "e", ".", "s.sq"}, .status = 62,
       .out = "\nCalculating byte frequencies...", .err = "Trelk: Unable to process: .: not a regular file\n",
       .absent = {"s.sq"}},
      {.name = "source /dev/stdin, a regular file redirected: encoded as any file",
       .words = {"ok", "e", "/dev/stdin", "s.sq"}, .files = {{"src", text}}, .status = 54,
       .out = [text] { return EncodeOutput("/dev/stdin", text); }, .made = {{"s.sq", textSquish}},
       .run = {.stdinFile = "src"}},
      {.name = "squish in a missing folder", .words = {"ok", "e", "src", "nodir/s.sq"}, .files = {{"src", text}},
       .status = 73, .out = kEncodeProgress, .err = "trelk: nodir/s.sq: No such file or directory\n"},
      {.name = "header cannot be written", .words = {"ok", "e", "src", "/dev/full"}, .files = {{"src", text}},
       .status = 72, .out = kEncodeProgress + "Unable to write /dev/full\n",
       .err = "trelk: /dev/full: No space left on device\n"},
      {.name = "source and squish the same name", .words = {"ok", "e", "x", "x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: x\n"},
      {.name = "source and squish the same file as ./x", .words = {"ok", "e", "x", "./x"}, .files = {{"x", text}},
       .status = 36, .out = "Trelk: Source and squish are the same file: ./x\n"},

      // ---- decode ----
      {.name = "d decodes", .words = {"ok", "d", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 54,
       .out = "Decoding s.sq into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "D decodes", .words = {"ok", "D", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 54,
       .out = "Decoding s.sq into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "dt: 100 decodes, no file", .words = {"ok", "dt", "s.sq"}, .files = {{"s.sq", textSquish}},
       .status = 54, .out = "Decoding s.sq (100 times)...\nTotal unsquished: 1200\n"},
      {.name = "Dt: 100 decodes, no file", .words = {"ok", "Dt", "s.sq"}, .files = {{"s.sq", textSquish}},
       .status = 54, .out = "Decoding s.sq (100 times)...\nTotal unsquished: 1200\n"},
      {.name = "f decodes", .words = {"ok", "f", "s.sq", "o"}, .files = {{"s.sq", textSquish}}, .status = 54,
       .out = "Decoding s.sq into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "ft: 100 decodes, no file", .words = {"ok", "ft", "s.sq"}, .files = {{"s.sq", textSquish}},
       .status = 54, .out = "Decoding s.sq (100 times)...\nTotal unsquished: 1200\n"},
      {.name = "ft missing squish", .words = {"ok", "ft", "nofile"}, .status = 35,
       .out = "Trelk: Can't open nofile\n", .err = "trelk: nofile: No such file or directory\n"},
      {.name = "d of an empty source's squish", .words = {"ok", "d", "s.sq", "o"}, .files = {{"s.sq", emptySquish}},
       .status = 54, .out = "Decoding s.sq into o...\nTotal unsquished: 0\n", .made = {{"o", {}}}},
      // The 75-character limit is the encoder's alone.
      {.name = "d with a squish name of 200 characters", .words = {"ok", "d", name200, "o"},
       .files = {{name200, textSquish}}, .status = 54,
       .out = "Decoding " + name200 + " into o...\nTotal unsquished: 12\n", .made = {{"o", text}}},
      {.name = "d missing squish", .words = {"ok", "d", "nofile", "o"}, .status = 35,
       .out = "Trelk: Can't open nofile\n", .err = "trelk: nofile: No such file or directory\n", .absent = {"o"}},
      {.name = "Dt missing squish", .words = {"ok", "Dt", "nofile"}, .status = 35,
       .out = "Trelk: Can't open nofile\n", .err = "trelk: nofile: No such file or directory\n"},
      {.name = "destination in a missing folder", .words = {"ok", "d", "s.sq", "nodir/o"},
       .files = {{"s.sq", textSquish}}, .status = 6,
       .out = "Decoding s.sq into nodir/oTrelk: Unable to write nodir/o\n",
       .err = "trelk: nodir/o: No such file or directory\n"},
      {.name = "destination cannot be written", .words = {"ok", "D", "s.sq", "/dev/full"},
       .files = {{"s.sq", textSquish}}, .status = 7,
       .out = "Decoding s.sq into /dev/full...\nTrelk: Unable to write /dev/full\n",
       .err = "trelk: /dev/full: No space left on device\n"},
      {.name = "d squish and destination the same name", .words = {"ok", "d", "s.sq", "s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: s.sq\n"},
      {.name = "D squish and destination the same file as ./s.sq", .words = {"ok", "D", "s.sq", "./s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: ./s.sq\n"},
  };

  // Failures before the squish file is created leave a file of that name as
  // it was (RunCase checks every prepared file).
  const Bytes oldSquish = Text("an older file\n");
  cases.push_back({.name = "squish name of 76 characters: an existing file of that name kept",
                   .words = {"ok", "e", "src", name76}, .files = {{"src", text}, {name76, oldSquish}}, .status = 35,
                   .out = "Trelk: Cannot cope with filename " + name76 + "\n"});
  cases.push_back({.name = "missing source: an existing squish kept", .words = {"ok", "e", "missing", "s.sq"},
                   .files = {{"s.sq", oldSquish}}, .status = 62, .out = "\nCalculating byte frequencies...",
                   .err = "Trelk: Unable to process: missing\ntrelk: missing: No such file or directory\n"});

  // A source is read twice, and a device could give other bytes the second
  // time (or never end): such a source is refused before the squish file is
  // created. (A pipe, a FIFO or a socket is copied to the spool instead:
  // tests/shell/pipes_test.cpp.) The time limit is short because a program
  // that reads such a source may never stop.
  struct Stream {
    const char* what;
    const char* source;
    RunOptions run;
  };
  const Stream streams[] = {
      {"/dev/zero", "/dev/zero", {.seconds = 5}},
  };
  for (const Stream& stream : streams)
    for (const bool existing : {false, true}) {
      CliCase c{.name = std::string("source ") + stream.what + " is refused" +
                        (existing ? ": an existing squish kept" : ""),
                .words = {"ok", "e", stream.source, "s.sq"}, .status = 62,
                .out = "\nCalculating byte frequencies...",
                .err = "Trelk: Unable to process: " + std::string(stream.source) + ": not a regular file\n",
                .run = stream.run};
      if (existing)
        c.files = {{"s.sq", oldSquish}};
      else
        c.absent = {"s.sq"};
      cases.push_back(c);
    }

  // A squish file that ends right after its header: no chunk, no decoder
  // call, an empty destination.
  const Later<Bytes> headerOnly = [text] { return Text(HeaderText(EncoderListFor(text))); };
  for (const char* command : kDecodeCommands)
    cases.push_back({.name = std::string(command) + " of a header with no chunk",
                     .words = {"ok", command, "h.sq", "o"}, .files = {{"h.sq", headerOnly}}, .status = 54,
                     .out = DecodeOutput("h.sq", "o", 0), .made = {{"o", {}}}});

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
    struct Cut {
      const char* where;
      std::function<size_t(const ThreeChunks&)> length; // bytes of the squish file kept
      std::function<size_t(const ThreeChunks&)> offset; // the damaged chunk's start
      size_t complete;                                  // source bytes of the chunks before it
    };
    const Cut cuts[] = {
        {"1 byte into the first chunk", [](auto& f) { return f.start[0] + 1; }, [](auto& f) { return f.start[0]; },
         0},
        {"halfway through the first chunk", [](auto& f) { return (f.start[0] + f.start[1]) / 2; },
         [](auto& f) { return f.start[0]; }, 0},
        {"1 byte before the first chunk's end", [](auto& f) { return f.start[1] - 1; },
         [](auto& f) { return f.start[0]; }, 0},
        {"1 byte into the second chunk", [](auto& f) { return f.start[1] + 1; }, [](auto& f) { return f.start[1]; },
         16384},
        {"1 byte before the end", [](auto& f) { return f.squish.size() - 1; }, [](auto& f) { return f.start[2]; },
         32768},
    };
    for (const Cut& cut : cuts)
      for (const char* command : kDecodeCommands)
        cases.push_back({.name = std::string(command) + " of a squish file cut " + cut.where,
                         .words = {"ok", command, "t.sq", "o"},
                         .files = {{"t.sq",
                                    [cut] {
                                      const ThreeChunks& f = TruncationFile();
                                      return Prefix(f.squish, cut.length(f));
                                    }}},
                         .status = 89,
                         .out = [cut] {
                           return "Decoding t.sq into o...\nTrelk: Damaged squish file t.sq at offset " +
                                  std::to_string(cut.offset(TruncationFile())) + "\n";
                         },
                         .made = {{"o", [cut] { return Prefix(TruncationFile().source, cut.complete); }}}});
  }

  // One chunk of 16385 symbols, one more than a block: written, then refused.
  {
    const Bytes source = RandomBytes(kBlockBytes + 1, 11);
    const Later<Bytes> squish = [source] {
      const std::vector<SymbolCode> list = EncoderListFor(source);
      BitWriter chunk;
      for (uint8_t byte : source) chunk.Put(CodeOf(list, byte));
      chunk.Put(CodeOf(list, kEndSymbol));
      return Concat(Text(HeaderText(list)), chunk.Finish());
    };
    for (const char* command : kDecodeCommands)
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
    for (const char* command : kDecodeCommands)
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

std::vector<std::pair<std::string, Bytes>> Made(const Files& files) {
  std::vector<std::pair<std::string, Bytes>> made;
  for (const auto& [name, bytes] : files) made.emplace_back(name, bytes());
  return made;
}

void RunCase(const CliCase& c) {
  ScratchDir dir;
  const auto files = Made(c.files), made = Made(c.made);
  std::set<std::string> expectedNames;
  for (const auto& [name, bytes] : files) {
    WriteFile(dir / name, bytes);
    expectedNames.insert(name);
  }
  const RunResult r = RunTrelk(c.words, dir.path(), c.run);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out());
  EXPECT_EQ(r.err, c.err);

  std::set<std::string> madeNames;
  for (const auto& [name, bytes] : made) {
    madeNames.insert(name);
    expectedNames.insert(name);
    ASSERT_TRUE(FileExists(dir / name)) << name;
    EXPECT_EQ(ReadFile(dir / name), bytes) << name;
  }
  for (const std::string& name : c.absent) EXPECT_FALSE(FileExists(dir / name)) << name;
  for (const auto& [name, bytes] : files)
    if (!madeNames.count(name)) {
      EXPECT_EQ(ReadFile(dir / name), bytes) << name << " was changed";
    }
  EXPECT_EQ(FolderNames(dir.path()), expectedNames);
}

class CliTable : public testing::TestWithParam<CliCase> {};

TEST_P(CliTable, Run) { RunCase(GetParam()); }

// A test name from a case name: letters and digits kept, every other run of
// characters one underscore.
std::string CaseName(const testing::TestParamInfo<CliCase>& info) {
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

INSTANTIATE_TEST_SUITE_P(Cases, CliTable, testing::ValuesIn(Cases()), CaseName);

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
  for (const char* command : kDecodeCommands) {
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

void PrintTo(const RoundTrip& trip, std::ostream* os) { *os << trip.name; }

Bytes CorpusPrefix(size_t n) {
  // alice29.txt: a text long enough for every prefix used here.
  const Bytes text = CorpusFile("alice29.txt");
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
  // beyond the root, more than the table has; the encoder must have replaced
  // it by one that fits.
  const std::vector<SymbolCode> list = EncoderListFor(source);
  ASSERT_TRUE(FitCode_Fits(list.data(), static_cast<uint16_t>(list.size())))
      << "the encoder wrote a list the decode table cannot hold";

  for (const char* command : kDecodeCommands) {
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

// ---- every chunk fits, however badly a block packs ----

// `n` bytes of alice29.txt over and over.
Bytes RepeatedText(size_t n) {
  static const Bytes text = CorpusFile("alice29.txt");
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = text[i % text.size()];
  return bytes;
}

// Random bytes 128..255, which the text lacks: among a megabyte or more of
// text their codes are long (12 to 14 bits), so a block of them packs into
// more than a chunk may hold.
Bytes HighBytes(size_t n, uint32_t salt) {
  Bytes bytes = RandomBytes(n, salt);
  for (uint8_t& b : bytes) b |= 0x80;
  return bytes;
}

struct Chunk {
  size_t offset; // in the squish file
  size_t size;
  Bytes decoded;
};

struct ChunkWalk {
  size_t header = 0;
  std::vector<SymbolCode> list;
  std::vector<Chunk> chunks;
};

// The chunks of `squish` as the decode run finds them: the header through the
// program's reader, then each chunk decoded from its start out of at most
// kChunkMaxBytes bytes of the file, the rest of the input area zero. Fails
// the test at a chunk that does not end (with the end code) within those
// bytes or decodes to more than a block.
ChunkWalk WalkChunks(const Bytes& squish) {
  ChunkWalk walk;
  FILE* stream = fmemopen(const_cast<uint8_t*>(squish.data()), squish.size(), "rb");
  CodeList list;
  const bool read = !HuffTree_ReadCodeList(stream, list);
  walk.header = static_cast<size_t>(std::ftell(stream));
  std::fclose(stream);
  if (!read) {
    ADD_FAILURE() << "the header cannot be read";
    return walk;
  }
  walk.list.assign(list.entries, list.entries + list.count);
  const Bytes table = BuiltTable(walk.list);
  Bytes input(kDecodeInputArea), output(kDecodeOutputArea);
  for (size_t at = walk.header; at < squish.size();) {
    const size_t got = std::min<size_t>(kChunkMaxBytes, squish.size() - at);
    std::fill(input.begin(), input.end(), 0);
    std::copy_n(squish.begin() + static_cast<long>(at), got, input.begin());
    uint32_t decoded = 0;
    const size_t size = CCodec_Decode(table.data(), input.data(), output.data(), &decoded) - 1u;
    if (size > got || decoded > kBlockBytes) {
      ADD_FAILURE() << "the chunk at offset " << at << " takes " << size << " bytes (" << got
                    << " there) and decodes to " << decoded;
      break;
    }
    walk.chunks.push_back({at, size, Bytes(output.begin(), output.begin() + decoded)});
    at += size;
  }
  return walk;
}

struct SplitSource {
  std::string name;
  std::function<Bytes()> make;
};

void PrintTo(const SplitSource& source, std::ostream* os) { *os << source.name; }

std::vector<SplitSource> SplitSources() {
  constexpr size_t kMiB = 64 * kBlockBytes;
  return {
      {"high_block_aligned", [] { return Concat(RepeatedText(kMiB), HighBytes(kBlockBytes, 1)); }},
      // Its first block holds 1000 bytes of text, then 15384 high bytes.
      {"high_block_unaligned",
       [] { return Concat(Concat(RepeatedText(kMiB + 1000), HighBytes(kBlockBytes, 2)), RepeatedText(5000)); }},
      // More high bytes give them shorter codes; twice the text makes up for it.
      {"three_high_blocks",
       [] {
         Bytes source = RepeatedText(2 * kMiB);
         for (uint32_t salt : {3, 4, 5})
           source = Concat(Concat(source, HighBytes(kBlockBytes, salt)), RepeatedText(kBlockBytes));
         return source;
       }},
  };
}

class CliSplit : public testing::TestWithParam<SplitSource> {};

// A block whose codes take more than kChunkMaxBytes is split into several
// chunks, each within the limit and ending with the end code; every other
// block stays one chunk, packed as it always was.
TEST_P(CliSplit, EveryChunkFitsAndBothDecodersRestoreTheSource) {
  const Bytes source = GetParam().make();
  const std::vector<size_t> packed = ChunkSizes(source);
  ASSERT_GT(*std::max_element(packed.begin(), packed.end()), kChunkMaxBytes)
      << "no block of this source packs into more than one chunk";

  ScratchDir dir;
  WriteFile(dir / "src", source);
  RunResult r = RunTrelk({"ok", "e", "src", "s.sq"}, dir.path());
  ASSERT_EQ(r.status, 54) << r.out << r.err;
  const Bytes squish = ReadFile(dir / "s.sq");
  const ChunkWalk walk = WalkChunks(squish);
  ASSERT_FALSE(walk.chunks.empty());
  const size_t squished = squish.size() - walk.header;
  EXPECT_EQ(r.out, kEncodeProgress + "\nEncoding file...\n" +
                       Format("File src: Size %zu, squished %zu (%4.2f bits/symbol)\n", source.size(), squished,
                              static_cast<double>(squished) * 8.0 / static_cast<double>(source.size())));
  EXPECT_EQ(r.err, "");

  size_t next = 0; // the first chunk not yet matched to a block
  for (size_t at = 0; at < source.size() && next < walk.chunks.size(); at += kBlockBytes) {
    SCOPED_TRACE("block at " + std::to_string(at));
    const Bytes block(source.begin() + static_cast<long>(at),
                      source.begin() + static_cast<long>(std::min<size_t>(at + kBlockBytes, source.size())));
    const Bytes whole = PackChunk(walk.list, block);
    if (whole.size() <= kChunkMaxBytes) {
      const Chunk& chunk = walk.chunks[next++];
      EXPECT_EQ(chunk.size, whole.size());
      EXPECT_TRUE(std::equal(whole.begin(), whole.end(), squish.begin() + static_cast<long>(chunk.offset)))
          << "a block that fits is not packed as one chunk";
      continue;
    }
    Bytes decoded;
    size_t parts = 0;
    for (; decoded.size() < block.size() && next < walk.chunks.size(); ++parts)
      decoded = Concat(decoded, walk.chunks[next++].decoded);
    EXPECT_GE(parts, 2u) << "a block of " << whole.size() << " bytes packed";
    EXPECT_TRUE(decoded == block) << "the chunks of a split block do not hold exactly the block";
  }
  EXPECT_EQ(next, walk.chunks.size()) << "the chunks and the blocks do not match";

  for (const char* command : kDecodeCommands) {
    SCOPED_TRACE(command);
    r = RunTrelk({"ok", command, "s.sq", "out"}, dir.path());
    EXPECT_EQ(r.status, 54) << r.out << r.err;
    EXPECT_EQ(r.out, DecodeOutput("s.sq", "out", source.size()));
    EXPECT_TRUE(FileExists(dir / "out") && ReadFile(dir / "out") == source) << "the decoded file differs";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, CliSplit, testing::ValuesIn(SplitSources()),
                         [](const testing::TestParamInfo<SplitSource>& info) { return info.param.name; });

// ---- a failed or interrupted encode leaves no squish file ----

// The longest header the format allows: "257\n", then for each entry
// "%5d (%2d):", at most 8 times " %02x", and "\n".
constexpr size_t kLongestHeader = 4 + kSymbolCount * (11 + 8 * 3 + 1);

// True when `path` is still the character device major:minor. One that a run
// has removed is put back (the tests run as root), so that a fault in the
// program does not leave the machine without /dev/null.
bool DeviceKept(const std::string& path, unsigned major, unsigned minor) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(major, minor)) return true;
  unlink(path.c_str());
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0) chmod(path.c_str(), 0666);
  return false;
}

// A write that fails part-way (the file-size limit stands in for a full
// disk) ends the run and takes away what it had written. The limit applies
// to standard output too, which stays far below it.
TEST(Cli, FailedWriteLeavesNoSquishFile) {
  const Bytes source = RepeatedText(40000);
  const size_t header = HeaderBytes(EncoderListFor(source)).size();
  struct Failure {
    const char* where;
    std::string squish;
    uint64_t limit;
    int status;
    std::string out;
    std::string err;
  };
  const Failure failures[] = {
      {"in the header", "s.sq", header / 2, 72, kEncodeProgress + "Unable to write s.sq\n",
       "trelk: s.sq: File too large\n"},
      {"in the first chunk", "s.sq", header + 100, 74,
       kEncodeProgress + "\nEncoding file...\nUnable to write s.sq\n", "trelk: s.sq: File too large\n"},
      // Not a regular file: nothing of it is the run's to remove.
      {"in the header, squish /dev/full", "/dev/full", kRunFileSizeLimit, 72,
       kEncodeProgress + "Unable to write /dev/full\n", "trelk: /dev/full: No space left on device\n"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.where);
    ScratchDir dir;
    WriteFile(dir / "src", source);
    const RunResult r = RunTrelk({"ok", "e", "src", f.squish}, dir.path(), {.writeLimit = f.limit});
    EXPECT_EQ(r.status, f.status);
    EXPECT_EQ(r.out, f.out);
    EXPECT_EQ(r.err, f.err);
    if (f.squish == "/dev/full") {
      EXPECT_TRUE(DeviceKept("/dev/full", 1, 7)) << "/dev/full was removed (and has been put back)";
    } else {
      EXPECT_FALSE(FileExists(dir / f.squish)) << "the squish file was left";
    }
    EXPECT_EQ(FolderNames(dir.path()), std::set<std::string>{"src"});
  }
}

off_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// True when process `pid` has `path` open.
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code gone;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone)) {
    std::error_code closed;
    if (fs::read_symlink(fd.path(), closed) == path) return true;
  }
  return false;
}

// SIGINT, SIGTERM and SIGHUP in the middle of an encode: the squish file
// goes, and the process still ends by the signal, as its caller expects.
// 160 MB of text: the encode writes chunks for a few tenths of a second,
// time enough to catch it at it.
void WriteBigSource(const std::string& path) {
  const Bytes piece = RepeatedText(1 << 20);
  FILE* big = std::fopen(path.c_str(), "wb");
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), big), piece.size());
  ASSERT_EQ(std::fclose(big), 0);
}

TEST(Cli, InterruptedEncodeLeavesNoSquishFile) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
    const bool writing = run.WaitUntil([&] { return FileSize(dir / "s.sq") > off_t(kLongestHeader); });
    run.Signal(sig);
    const RunResult r = run.Wait();
    ASSERT_TRUE(writing) << "the run ended before it wrote a chunk: " << r.status << r.out << r.err;
    EXPECT_EQ(r.status, 128 + sig);
    EXPECT_FALSE(FileExists(dir / "s.sq")) << "the squish file was left";
    fs::remove(dir / "s.sq");
  }

  // Not a regular file: nothing of it is the run's to remove. /dev/null does
  // not grow, so the signal goes once the run has it open (standard input is
  // another file, so that the open is the squish).
  TrelkRun run({"ok", "e", "big", "/dev/null"}, dir.path(), {.stdinFile = "big"});
  const bool open = run.WaitUntil([&] { return HasOpen(run.pid(), "/dev/null"); });
  run.Signal(SIGTERM);
  const RunResult r = run.Wait();
  ASSERT_TRUE(open) << "the run ended before it opened /dev/null: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM);
  EXPECT_TRUE(DeviceKept("/dev/null", 1, 3)) << "/dev/null was removed (and has been put back)";
}

// A source that grows after it was counted: the squish file exists only
// once the count is done, so bytes added then are not in the code's counts.
TEST(Cli, SourceThatChangesWhileEncodedEndsWith63) {
  ScratchDir dir;
  WriteBigSource(dir / "big");
  TrelkRun run({"ok", "e", "big", "s.sq"}, dir.path());
  const bool counted = run.WaitUntil([&] { return FileExists(dir / "s.sq"); });
  if (counted) {
    FILE* more = std::fopen((dir / "big").c_str(), "ab");
    ASSERT_NE(more, nullptr);
    ASSERT_EQ(std::fwrite("grown", 1, 5, more), 5u);
    ASSERT_EQ(std::fclose(more), 0);
  }
  const RunResult r = run.Wait();
  ASSERT_TRUE(counted) << "the run ended before it created the squish file: " << r.status << r.out << r.err;
  EXPECT_EQ(r.status, 63);
  EXPECT_TRUE(r.out.ends_with("\nEncoding file...\nTrelk: Source changed while encoding: big\n")) << r.out;
  EXPECT_FALSE(FileExists(dir / "s.sq")) << "the squish file was left";
}

// ---- a damaged squish file decodes the same way every time ----

// The decode run zeroes its input area, so a decoder that runs past a short
// read sees the same bytes there on every run, whatever the heap held. glibc
// fills fresh heap blocks from MALLOC_PERTURB_, and MALLOC_MMAP_THRESHOLD_
// keeps the work block on the heap rather than in zeroed fresh pages.
TEST(Cli, DamagedFileDecodesAlikeWhateverTheHeapHeld) {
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
      {"a chunk of zero bytes", Concat(HeaderBytes(EncoderListFor(RepeatedText(10000))), Bytes(30000, 0))},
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
