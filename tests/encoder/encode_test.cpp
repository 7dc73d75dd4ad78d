// The bit packer (HuffTree_EncodeBlock) against a bit-by-bit packing, and the
// encoding pass (Encode_PackFile): chunks after the header, the statistics line,
// the chunk size limit and every way the pass fails. Ends with the exact
// squish file of a small source whose counts tie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/platform_testing.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Runs the packer over `input` with `list` (its index made here) in a
// buffer of exactly kPackBufferBytes followed by guard bytes.
Bytes Pack(std::vector<SymbolCode>& list, const Bytes& input) {
  const CodeList codes = MakeCodeList(list);
  constexpr size_t kGuard = 64;
  Bytes buffer(kPackBufferBytes + kGuard, 0xa5);
  uint32_t size = 0xdeadbeef;
  const uint32_t result = HuffTree_EncodeBlock(codes, static_cast<uint16_t>(input.size()), kEndSymbol,
                                               buffer.data(), size, input.data());
  EXPECT_EQ(result, size);
  for (size_t i = kPackBufferBytes; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], 0xa5) << "packer wrote past its buffer at " << i;
  EXPECT_LE(size, kPackBufferBytes);
  return Bytes(buffer.begin(), buffer.begin() + std::min<size_t>(size, kPackBufferBytes));
}

// A complete prefix code for the given lengths (symbol, length), made the
// canonical way so the entries stand in ascending code order.
std::vector<SymbolCode> CanonicalList(std::vector<std::pair<uint16_t, int>> lengths) {
  std::stable_sort(lengths.begin(), lengths.end(), [](auto& a, auto& b) { return a.second < b.second; });
  std::vector<SymbolCode> list;
  uint64_t code = 0;
  int previous = lengths.front().second;
  for (const auto& [symbol, length] : lengths) {
    code <<= (length - previous);
    previous = length;
    std::string bits;
    for (int k = length - 1; k >= 0; --k) bits += ((code >> k) & 1) ? '1' : '0';
    list.push_back(Code(symbol, bits));
    ++code;
  }
  // Complete: the last code is all ones.
  EXPECT_EQ(code, uint64_t{1} << previous);
  return list;
}

// Equal bytes; on a difference, says where and shows a few bytes there.
void ExpectSameBytes(const Bytes& actual, const Bytes& expected) {
  EXPECT_EQ(actual.size(), expected.size()) << "sizes differ";
  const auto [a, e] = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  if (a == actual.end() && e == expected.end()) return;
  const size_t at = static_cast<size_t>(a - actual.begin());
  std::string where;
  char hex[8];
  for (size_t i = at; i < at + 8; ++i) {
    std::snprintf(hex, sizeof hex, " %02x/", i < actual.size() ? actual[i] : 0);
    where += hex;
    std::snprintf(hex, sizeof hex, "%02x", i < expected.size() ? expected[i] : 0);
    where += hex;
  }
  ADD_FAILURE() << "first difference at byte " << at << " (actual/expected from there:" << where << ")";
}

} // namespace

// ---- the packer ----

TEST(EncodeBlock, MatchesBitByBitPackingOnRealLists) {
  const Bytes text = CorpusFile("alice29.txt");
  Bytes skewed = RandomBytes(20000, 5);
  for (auto& b : skewed) b = static_cast<uint8_t>(b % 3 == 0 ? b : b % 5); // a few common values
  const struct {
    const char* name;
    Bytes counted; // the list comes from the counts of these bytes
  } lists[] = {{"alice29.txt", text}, {"skewed", skewed}, {"empty source", {}}};
  for (const auto& l : lists) {
    std::vector<SymbolCode> list = TreeListFor(l.counted);
    for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{kBlockBytes}}) {
      SCOPED_TRACE(std::string(l.name) + ", " + std::to_string(n) + " bytes");
      const Bytes input(text.begin() + 5000, text.begin() + 5000 + n);
      ExpectSameBytes(Pack(list, input), PackChunk(list, input));
      const Bytes noise = RandomBytes(n, static_cast<uint32_t>(n));
      ExpectSameBytes(Pack(list, noise), PackChunk(list, noise));
    }
  }
}

TEST(EncodeBlock, EveryCodeLengthAtEveryBitOffset) {
  // Byte value b has a code of (b % 56) + 1 bits, the end symbol one of 56.
  // The packer needs no prefix code, so the codes are chosen to show shift
  // faults: all ones (every stray bit shows) and random bits.
  for (bool ones : {true, false}) {
    SCOPED_TRACE(ones ? "all-ones codes" : "random codes");
    const Bytes noise = RandomBytes(257 * 8, 77);
    std::vector<SymbolCode> list;
    for (int s = 0; s < kSymbolCount; ++s) {
      const int length = s == kEndSymbol ? 56 : s % 56 + 1;
      std::string bits;
      for (int k = 0; k < length; ++k) bits += (ones || (noise[s * 8 + k / 8] >> (k % 8)) & 1) ? '1' : '0';
      list.push_back(Code(static_cast<uint16_t>(s), bits));
    }
    // Before each code, one-bit codes (byte value 0) move the bit offset on
    // until it is the one wanted.
    Bytes input;
    size_t bitsSoFar = 0;
    for (int length = 1; length <= 56; ++length)
      for (size_t offset = 0; offset < 8; ++offset) {
        while (bitsSoFar % 8 != offset) {
          input.push_back(0);
          bitsSoFar += 1;
        }
        // Byte values length - 1 + 56 k share the length; take another
        // pattern at each offset.
        input.push_back(static_cast<uint8_t>(length - 1 + 56 * (offset % 4)));
        bitsSoFar += static_cast<size_t>(length);
      }
    ASSERT_LE(input.size(), kBlockBytes);
    ExpectSameBytes(Pack(list, input), PackChunk(list, input));

    // The end code at every offset, the fill after it.
    for (size_t offset = 0; offset < 8; ++offset) {
      const Bytes lead(offset, 0);
      SCOPED_TRACE("end code at bit " + std::to_string(offset));
      ExpectSameBytes(Pack(list, lead), PackChunk(list, lead));
    }
  }
}

TEST(EncodeBlock, ChunkSizeIsTheBytesUpToTheEndCode) {
  // The list of an empty source: the end symbol and 254 byte values get 8
  // bits, byte values 0 and 1 get 9.
  std::vector<SymbolCode> list = TreeListFor({});
  ASSERT_EQ(CodeOf(list, kEndSymbol).length, 8);
  ASSERT_EQ(CodeOf(list, 0).length, 9);
  ASSERT_EQ(CodeOf(list, 5).length, 8);
  const struct {
    Bytes input;
    uint32_t size;
  } cases[] = {
      {{}, 1},                      // end code alone: exactly one byte, no fill byte
      {{5}, 2},                     // 8 + 8 bits
      {{0}, 3},                     // 9 + 8 bits: one fill byte
      {Bytes(7, 0), 9},             // 63 + 8 = 71 bits
      {Bytes(8, 0), 10},            // 72 + 8 = 80 bits: ends on a byte boundary, no 11th byte
  };
  for (const auto& c : cases) {
    const Bytes chunk = Pack(list, c.input);
    EXPECT_EQ(chunk.size(), c.size) << c.input.size() << " bytes";
    ExpectSameBytes(chunk, PackChunk(list, c.input));
  }
}

TEST(EncodeBlock, ThousandEqualBytesWithTheTreeList) {
  // The tree gives the byte a 1-bit code and the end symbol 9 bits: 1009
  // bits, 127 bytes. (Such a list does not fit the decode table; the
  // encoder replaces it, so this is the packer alone.)
  const Bytes source(1000, 'x');
  std::vector<SymbolCode> list = TreeListFor(source);
  ASSERT_EQ(CodeOf(list, 'x').length, 1);
  ASSERT_EQ(CodeOf(list, kEndSymbol).length, 9);
  const Bytes chunk = Pack(list, source);
  ASSERT_EQ(chunk.size(), 127u);
  ExpectSameBytes(chunk, PackChunk(list, source));
}

TEST(EncodeBlock, LongestCodesStayInsideTheBuffer) {
  // A full block of 56-bit codes is the most the packer ever writes.
  const Bytes noise = RandomBytes(257 * 7, 12);
  std::vector<SymbolCode> list;
  for (int s = 0; s < kSymbolCount; ++s) {
    std::string bits;
    for (int k = 0; k < 56; ++k) bits += (noise[s * 7 + k / 8] >> (k % 8)) & 1 ? '1' : '0';
    list.push_back(Code(static_cast<uint16_t>(s), bits));
  }
  const Bytes input = RandomBytes(kBlockBytes, 13);
  const Bytes chunk = Pack(list, input);
  EXPECT_EQ(chunk.size(), (kBlockBytes + 1) * 56 / 8);
  ExpectSameBytes(chunk, PackChunk(list, input));
}

// ---- the encoding pass ----

namespace {

struct Pass {
  Error error;
  EncodeStats stats;
};

// An open descriptor, closed when the object goes.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

Fd OpenSource(const std::string& name) {
  Fd fd(open(name.c_str(), O_RDONLY));
  if (fd.fd < 0) throw std::runtime_error("cannot open " + name);
  return Fd(std::exchange(fd.fd, -1));
}

// Writes the header of `list` to `squishPath` (unless told not to) and runs
// the pass over `sourceName` on `threads` threads, expecting the size the
// file has now, as `ok e` does.
Pass RunPass(const std::vector<SymbolCode>& list, const std::string& sourceName, const std::string& squishPath,
             bool header = true, int allocations = -1, unsigned threads = 1) {
  const CodeList codes = MakeCodeList(list);
  std::error_code ec;
  const uint64_t expected = std::filesystem::is_regular_file(sourceName, ec) ? std::filesystem::file_size(sourceName) : 0;
  const Fd source = OpenSource(sourceName);
  FILE* squish = std::fopen(squishPath.c_str(), "wb");
  if (!squish) throw std::runtime_error("cannot create " + squishPath);
  if (header) {
    EXPECT_FALSE(HuffTree_WriteCodeList(squish, static_cast<uint16_t>(list.size()), list.data()));
  }
  EXPECT_EQ(std::fflush(squish), 0);
  Pass pass;
  {
    AllocationFailures failures(allocations);
    pass.error = Encode_PackFile(codes, source.fd, fileno(squish), expected, pass.stats, threads);
  }
  std::fclose(squish);
  return pass;
}

} // namespace

TEST(Encode_PackFile, OneChunkPerBlockAfterTheHeader) {
  ScratchDir dir;
  for (size_t size : {size_t{0}, size_t{1}, size_t{kBlockBytes}, size_t{kBlockBytes + 1}, size_t{40000}}) {
    SCOPED_TRACE(size);
    const Bytes source = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    WriteFile(dir / "source", source);
    std::vector<SymbolCode> list = EncoderListFor(source);
    const Pass pass = RunPass(list, dir / "source", dir / "squish");
    ASSERT_FALSE(pass.error) << ErrorText(pass.error);

    // Full blocks, then the rest; an empty source still has one chunk, and a
    // source of whole blocks has no empty chunk after them.
    Bytes expected = HeaderBytes(list);
    size_t squished = 0;
    size_t at = 0;
    do {
      const size_t n = std::min<size_t>(kBlockBytes, size - at);
      const Bytes chunk = PackChunk(list, Bytes(source.begin() + at, source.begin() + at + n));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      squished += chunk.size();
      at += n;
    } while (at < size);
    ExpectSameBytes(ReadFile(dir / "squish"), expected);
    EXPECT_EQ(pass.stats.sourceBytes, size);
    EXPECT_EQ(pass.stats.squishedBytes, squished);
  }
}

TEST(Encode_PackFile, Totals) {
  ScratchDir dir;
  const std::string source = dir / "source";
  const struct {
    Bytes source;
    uint64_t squished;
  } cases[] = {
      {{}, 1},                // the end code alone, 8 bits
      {Bytes(1000, 'x'), 127}, // 1000 bits of the byte's code and 9 of the end code
  };
  for (const auto& c : cases) {
    WriteFile(source, c.source);
    std::vector<SymbolCode> list = TreeListFor(c.source);
    const Pass pass = RunPass(list, source, dir / "squish");
    EXPECT_FALSE(pass.error);
    EXPECT_EQ(pass.stats.sourceBytes, c.source.size());
    EXPECT_EQ(pass.stats.squishedBytes, c.squished);
  }
}

TEST(Encode_PackFile, SourceThatIsNoRegularFile) {
  // /dev/null cannot tell its end before a read: the pass still makes
  // exactly one chunk, the end code alone.
  ScratchDir dir;
  std::vector<SymbolCode> list = TreeListFor({});
  const Pass pass = RunPass(list, "/dev/null", dir / "squish");
  EXPECT_FALSE(pass.error);
  EXPECT_EQ(pass.stats.squishedBytes, 1u);
  ExpectSameBytes(ReadFile(dir / "squish"), Concat({HeaderBytes(list), PackChunk(list, {})}));
}

namespace {

// A complete code in which 'X' and the end symbol take 12 bits and 'a' 7:
// 16383 'X' and the end code fill 24576 bytes exactly, one 'a' more makes
// 24577. Lengths: 3 x 7, 249 x 8, 9, 10, 11, 2 x 12 bits.
std::vector<SymbolCode> LongCodeList() {
  std::vector<std::pair<uint16_t, int>> lengths;
  for (int s = 0; s < 256; ++s) {
    int length = 8;
    if (s == 'a' || s == 'b' || s == 'c') length = 7;
    if (s == 'p') length = 9;
    if (s == 'q') length = 10;
    if (s == 'r') length = 11;
    if (s == 'X') length = 12;
    lengths.push_back({static_cast<uint16_t>(s), length});
  }
  lengths.push_back({kEndSymbol, 12});
  return CanonicalList(lengths);
}

} // namespace

TEST(Encode_PackFile, ChunkOfExactlyTheLimitIsWritten) {
  ScratchDir dir;
  std::vector<SymbolCode> list = LongCodeList();
  const Bytes source(16383, 'X');
  WriteFile(dir / "source", source);
  const Pass pass = RunPass(list, dir / "source", dir / "squish");
  EXPECT_FALSE(pass.error);
  EXPECT_EQ(pass.stats.squishedBytes, kChunkMaxBytes);
  const Bytes chunk = PackChunk(list, source);
  ASSERT_EQ(chunk.size(), kChunkMaxBytes);
  ExpectSameBytes(ReadFile(dir / "squish"), Concat({HeaderBytes(list), chunk}));
}

TEST(Encode_PackFile, BlockOverTheLimitEndsItsChunkEarly) {
  // Block 1 (16384 'a') packs into 14338 bytes: one chunk. Block 2 (16383
  // 'X' and one 'a') would take 24577, so its 'X's fill one chunk of exactly
  // 24576 bytes and the 'a' goes on in a chunk of its own.
  ScratchDir dir;
  std::vector<SymbolCode> list = LongCodeList();
  const Bytes first(kBlockBytes, 'a');
  const Bytes xs(16383, 'X');
  Bytes second = xs;
  second.push_back('a');
  WriteFile(dir / "source", Concat({first, second}));
  const Pass pass = RunPass(list, dir / "source", dir / "squish");
  ASSERT_FALSE(pass.error) << ErrorText(pass.error);
  const Bytes expected = Concat({HeaderBytes(list), PackChunk(list, first), PackChunk(list, xs), PackChunk(list, {'a'})});
  ExpectSameBytes(ReadFile(dir / "squish"), expected);
  EXPECT_EQ(pass.stats.sourceBytes, 2 * kBlockBytes);
  EXPECT_EQ(pass.stats.squishedBytes, expected.size() - HeaderBytes(list).size());
}

TEST(Encode_PackFile, SplitBlocksDecodeBack) {
  // Bytes that are rare in the whole file but fill a block: the chunks that
  // block needs are each within the limit and decode to it.
  ScratchDir dir;
  Bytes source(40 * kBlockBytes, 'e');
  const Bytes rare = RandomBytes(kBlockBytes, 7);
  for (size_t i = 0; i < rare.size(); ++i) source[5 * kBlockBytes + 100 + i] = static_cast<uint8_t>(rare[i] | 0x80);
  WriteFile(dir / "source", source);
  const std::vector<SymbolCode> list = EncoderListFor(source);
  const Pass pass = RunPass(list, dir / "source", dir / "squish");
  ASSERT_FALSE(pass.error) << ErrorText(pass.error);
  const Bytes squish = ReadFile(dir / "squish");
  ExpectSameBytes(squish, SquishInMemory(source));
  for (DecoderKind decoder : {DecoderKind::kThreaded, DecoderKind::kPortable}) {
    Bytes back;
    ASSERT_FALSE(Decode(squish, back, {.decoder = decoder}));
    EXPECT_TRUE(back == source);
  }
}

TEST(Encode_PackFile, SourceThatChangedSinceTheCount) {
  ScratchDir dir;
  const Bytes source = RandomBytes(3 * kBlockBytes, 5);
  WriteFile(dir / "source", source);
  const CodeList codes = MakeCodeList(EncoderListFor(source));
  for (uint64_t counted : {source.size() - 1, source.size() + 1, uint64_t{kBlockBytes}}) {
    SCOPED_TRACE(counted);
    for (unsigned threads : {1u, 4u}) {
      const Fd in = OpenSource(dir / "source");
      const Fd squish(open((dir / "squish").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
      EncodeStats stats;
      EXPECT_EQ(Encode_PackFile(codes, in.fd, squish.fd, counted, stats, threads).kind,
                ErrorKind::kSourceChanged);
    }
  }
}

TEST(Encode_PackFile, FailuresEndThePassWithTheirOwnStatus) {
  ScratchDir dir;
  WriteFile(dir / "source", std::string("some bytes to encode"));
  const struct {
    const char* name;
    std::string source;
    std::string squish;
    bool header;     // write the header first
    int allocations; // allocations that succeed before failures start; -1: none fail
    ErrorKind error;
  } cases[] = {
      {"chunk write fails", dir / "source", "/dev/full", false, -1, ErrorKind::kSquishWrite},
      {"read of the source fails", dir.path(), dir / "squish", true, -1, ErrorKind::kSourceReread},
      {"no input buffer", dir / "source", dir / "squish", true, 0, ErrorKind::kEncodeBuffers},
      {"no output buffer", dir / "source", dir / "squish", true, 1, ErrorKind::kEncodeBuffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SymbolCode> list = TreeListFor(ReadFile(dir / "source"));
    const Pass pass = RunPass(list, c.source, c.squish, c.header, c.allocations);
    EXPECT_EQ(pass.error.kind, c.error);
    if (c.squish != "/dev/full") {
      EXPECT_EQ(ReadFile(c.squish), HeaderBytes(list)) << "no chunk after the header";
    }
  }
}

// ---- the exact squish file of a source with ties ----

// "abracadabra": a 5, b 2, r 2, c 1, d 1 and 252 symbols of count 0. The
// equal counts stay in symbol order, so b comes before r, c before d, and
// the zero counts in ascending order with the end symbol last; the tree
// rules then fix every code of the header, tests/data/header_257.txt.
static const uint8_t kAbracadabraChunk[] = {0x4a, 0xe6, 0x4a, 0xf0, 0x60};

TEST(Encode_PackFile, ExactSquishFileOfASourceWithTies) {
  ScratchDir dir;
  const std::string source = dir / "abra";
  WriteFile(source, std::string("abracadabra"));
  const Bytes chunk(std::begin(kAbracadabraChunk), std::end(kAbracadabraChunk));

  // The steps of `ok e`, in this process.
  FrequencyCounts counts = {};
  ASSERT_FALSE(CountByteFrequencies(OpenSource(source).fd, counts, 1));
  HuffTree tree;
  ASSERT_FALSE(HuffTree_Create(kSymbolCount, counts, tree));
  CodeList codes;
  ASSERT_EQ(HuffTree_ToCodeList(tree, codes), kSymbolCount);
  ASSERT_FALSE(FitCode_Fit(counts, codes));
  const std::vector<SymbolCode> list(codes.entries, codes.entries + codes.count);
  const Pass pass = RunPass(list, source, dir / "abra.sq");
  EXPECT_FALSE(pass.error);
  EXPECT_EQ(pass.stats.squishedBytes, 5u);
  const Bytes squish = ReadFile(dir / "abra.sq");
  ASSERT_GT(squish.size(), chunk.size());
  ExpectGolden("header_257.txt", Prefix(squish, squish.size() - chunk.size()));
  const Bytes expected = Concat({ReadData("header_257.txt"), chunk});
  ExpectSameBytes(squish, expected);

  // And the whole-buffer encode and the binary write the same file.
  ExpectSameBytes(SquishInMemory(ReadFile(source)), expected);
  ASSERT_EQ(RunTrelk({"ok", "e", "abra", "cli.sq"}, dir.path()).status, 54);
  ExpectSameBytes(ReadFile(dir / "cli.sq"), expected);
}
