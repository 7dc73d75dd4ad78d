// SPDX-License-Identifier: MIT
// `ok d`, `ok D` and `ok f` (and their timing forms) on squish files that
// are whole: what they print and write, the names they refuse, squish files
// with no chunk, and the decode table's page limit. Damaged files:
// cli_damaged_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/cli_cases.h"

using namespace trelk_test;

namespace {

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

std::vector<CliCase> DecodeCases() {
  const Bytes text = Text("hello world\n");
  const Bytes textSquish = SquishInMemory(text);
  const Bytes emptySquish = SquishInMemory({});
  const std::string name200(200, 'q');

  std::vector<CliCase> cases = {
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
      // A device of the test's own: the run must write to it and leave it.
      {.name = "destination cannot be written", .words = {"ok", "D", "s.sq", "full"},
       .files = {{"s.sq", textSquish}}, .status = 7,
       .out = "Decoding s.sq into full...\nTrelk: Unable to write full\n",
       .err = "trelk: full: No space left on device\n", .fullDevices = {"full"}},
      {.name = "d squish and destination the same name", .words = {"ok", "d", "s.sq", "s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: s.sq\n"},
      {.name = "D squish and destination the same file as ./s.sq", .words = {"ok", "D", "s.sq", "./s.sq"},
       .files = {{"s.sq", textSquish}}, .status = 37,
       .out = "Trelk: Squish and destination are the same file: ./s.sq\n"},
  };

  // A squish file that ends right after its header: no chunk, no decoder
  // call, an empty destination.
  const Bytes headerOnly = Text(HeaderText(EncoderListFor(text)));
  for (const char* command : kDecodeCommands)
    cases.push_back({.name = std::string(command) + " of a header with no chunk",
                     .words = {"ok", command, "h.sq", "o"}, .files = {{"h.sq", headerOnly}}, .status = 54,
                     .out = DecodeOutput("h.sq", "o", 0), .made = {{"o", {}}}});

  // The decode table's page limit: 126 pages beyond the root build and
  // decode (here one 9-bit code from the last page, then the end code); a
  // 127th ends the run before "Decoding" is printed.
  {
    const std::vector<SymbolCode> fits = PagesList(126);
    BitWriter chunk;
    chunk.Put(CodeOf(fits, 251)); // 125 then 1: the last page
    chunk.Put(CodeOf(fits, kEndSymbol));
    cases.push_back({.name = "list of 126 pages beyond the root", .words = {"ok", "D", "p.sq", "o"},
                     .files = {{"p.sq", Concat({Text(HeaderText(fits)), chunk.Finish()})}}, .status = 54,
                     .out = DecodeOutput("p.sq", "o", 1), .made = {{"o", Bytes{251}}}});
    const std::vector<SymbolCode> tooMany = PagesList(127);
    BitWriter end;
    end.Put(CodeOf(tooMany, kEndSymbol));
    for (const char* command : kDecodeCommands)
      cases.push_back({.name = std::string(command) + " of a list of 127 pages beyond the root",
                       .words = {"ok", command, "p.sq", "o"},
                       .files = {{"p.sq", Concat({Text(HeaderText(tooMany)), end.Finish()})}}, .status = 27,
                       .out = "CCodec_AddToTable: Sorry, but initial code can't handle >64k tables, sigh.\n",
                       .absent = {"o"}});
  }
  return cases;
}

class CliDecode : public testing::TestWithParam<CliCase> {};

TEST_P(CliDecode, Run) { RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Cases, CliDecode, testing::ValuesIn(DecodeCases()), CaseName());

// Hard links name the same file under another name; only device and inode
// tell, and a run would truncate the file it still has to read.
TEST(CliDecodeNames, HardLinkedDestinationIsTheSameFile) {
  ScratchDir dir;
  const Bytes squish = SquishInMemory(Text("hello world\n"));
  WriteFile(dir / "s.sq", squish);
  ASSERT_EQ(link((dir / "s.sq").c_str(), (dir / "l").c_str()), 0);
  for (const char* command : kDecodeCommands) {
    SCOPED_TRACE(command);
    const RunResult r = RunTrelk({"ok", command, "s.sq", "l"}, dir.path());
    EXPECT_EQ(r.status, 37);
    EXPECT_EQ(r.out, "Trelk: Squish and destination are the same file: l\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(dir / "s.sq"), squish);
  }
}

} // namespace
