// SPDX-License-Identifier: MIT
// The bit packer (HuffTree_EncodeBlock), its scalar groups and its vector
// packing, against a bit-by-bit packing, and the
// encoding pass (Encode_PackFile): chunks after the header, the statistics line,
// the chunk size limit and every way the pass fails; the exact squish file
// of a small source whose counts tie; then the parallel count and pass against
// one thread, and sources that change under the threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common/platform_testing.h"
#include "encoder/encode_internal.h"
#include "common/cpu_features_testing.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

// Runs the packer over `input` with `list` (its index made here) in a
// buffer of exactly kPackBufferBytes followed by guard bytes, in every build
// the processor runs (scalar groups for any machine, with BMI2, and with the
// vector packing): all write the same bytes.
Bytes PackOnce(const CodeList& codes, const Bytes& input);

Bytes Pack(std::vector<SymbolCode>& list, const Bytes& input) {
  const CodeList codes = MakeCodeList(list);
  CpuFeatures_Force(CpuBuild::kPlain);
  const Bytes plain = PackOnce(codes, input);
  for (CpuBuild build : {CpuBuild::kBmi2, CpuBuild::kVector}) {
    if (!CpuFeatures_Has(build)) continue;
    CpuFeatures_Force(build);
    EXPECT_EQ(PackOnce(codes, input), plain) << "build " << static_cast<int>(build) << " differs";
  }
  CpuFeatures_UseBest();
  return plain;
}

Bytes PackOnce(const CodeList& codes, const Bytes& input) {
  constexpr size_t kGuard = 64;
  Bytes buffer(kPackBufferBytes + kGuard, 0xa5);
  uint32_t size = 0xdeadbeef;
  const uint32_t result = HuffTree_EncodeBlock(codes, static_cast<uint16_t>(input.size()), kEndSymbol,
                                               buffer.data(), size, input.data());
  EXPECT_EQ(result, size);
  for (size_t i = kPackBufferBytes; i < buffer.size(); ++i)
    EXPECT_EQ(buffer[i], 0xa5) << "packer wrote past its buffer at " << i;
  EXPECT_LE(size, kPackBufferBytes);
  return Bytes(buffer.data(), buffer.data() + std::min<size_t>(size, kPackBufferBytes));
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
      const Bytes input(text.data() + 5000, text.data() + 5000 + n);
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
    for (size_t s = 0; s < kSymbolCount; ++s) {
      const size_t length = s == kEndSymbol ? 56 : s % 56 + 1;
      std::string bits;
      for (size_t k = 0; k < length; ++k) bits += (ones || (noise[s * 8 + k / 8] >> (k % 8)) & 1) ? '1' : '0';
      list.push_back(Code(static_cast<uint16_t>(s), bits));
    }
    // Before each code, one-bit codes (byte value 0) move the bit offset on
    // until it is the one wanted.
    Bytes input;
    size_t bitsSoFar = 0;
    for (size_t length = 1; length <= 56; ++length)
      for (size_t offset = 0; offset < 8; ++offset) {
        while (bitsSoFar % 8 != offset) {
          input.push_back(0);
          bitsSoFar += 1;
        }
        // Byte values length - 1 + 56 k share the length; take another
        // pattern at each offset.
        input.push_back(static_cast<uint8_t>(length - 1 + 56 * (offset % 4)));
        bitsSoFar += length;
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
  for (size_t s = 0; s < kSymbolCount; ++s) {
    std::string bits;
    for (size_t k = 0; k < 56; ++k) bits += (noise[s * 7 + k / 8] >> (k % 8)) & 1 ? '1' : '0';
    list.push_back(Code(static_cast<uint16_t>(s), bits));
  }
  const Bytes input = RandomBytes(kBlockBytes, 13);
  const Bytes chunk = Pack(list, input);
  EXPECT_EQ(chunk.size(), (kBlockBytes + 1) * 56 / 8);
  ExpectSameBytes(chunk, PackChunk(list, input));
}

namespace {

// The symbols of a chunk that `list` packed, read back bit by bit up to the
// end code: an unpacking that shares nothing with the packer.
Bytes UnpackChunk(const std::vector<SymbolCode>& list, const Bytes& chunk) {
  std::map<std::string, uint16_t> symbolOf;
  for (const SymbolCode& c : list) {
    std::string bits;
    for (unsigned k = 0; k < c.length; ++k) bits += (c.code[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0';
    symbolOf[bits] = c.symbol;
  }
  Bytes symbols;
  std::string bits;
  for (size_t k = 0; k < 8 * chunk.size(); ++k) {
    bits += (chunk[k / 8] >> (7 - k % 8)) & 1 ? '1' : '0';
    const auto it = symbolOf.find(bits);
    if (it == symbolOf.end()) continue;
    if (it->second == kEndSymbol) return symbols;
    symbols.push_back(static_cast<uint8_t>(it->second));
    bits.clear();
  }
  ADD_FAILURE() << "no end code in the chunk";
  return symbols;
}

} // namespace

TEST(EncodeBlock, RareLongCodesInEachHalfOfAVectorRun) {
  // The vector packing joins a run of 64 bytes as two halves of 32, four
  // codes a 64-bit word, and must leave the run to the scalar groups when
  // any four codes of either half pass the 57 bits a flush leaves. Here four
  // rare bytes of 15, 15, 16 and 16 bits (62 together) stand as one group at
  // the end of the first half or of the second, in text of 4-bit codes
  // (which the packer joins eight at a time) or of 9-bit ones (four).
  // Lengths: 8 x 4 (the text), 30 x 8, 180 x 9, 31 x 10 (the end symbol
  // one of them), 11, 12, 13, 15, and the rare bytes.
  const std::string text = " etaoins";
  const uint8_t rare[4] = {200, 201, 202, 203};
  std::vector<std::pair<uint16_t, int>> lengths;
  int next = 0;
  auto take = [&](int count, int length) {
    for (; count > 0; ++next) {
      const auto s = static_cast<uint16_t>(next);
      if (text.find(static_cast<char>(s)) != std::string::npos || (s >= rare[0] && s <= rare[3])) continue;
      lengths.push_back({s, length});
      --count;
    }
  };
  for (char c : text) lengths.push_back({static_cast<uint8_t>(c), 4});
  lengths.push_back({rare[0], 15});
  lengths.push_back({rare[1], 15});
  lengths.push_back({rare[2], 16});
  lengths.push_back({rare[3], 16});
  take(30, 8);
  take(180, 9);
  take(30, 10);
  lengths.push_back({kEndSymbol, 10});
  take(1, 11);
  take(1, 12);
  take(1, 13);
  take(1, 15);
  ASSERT_EQ(lengths.size(), kSymbolCount);
  std::vector<SymbolCode> list = CanonicalList(lengths);
  const uint8_t nineBits = 100; // a byte of 9 bits
  ASSERT_EQ(CodeOf(list, nineBits).length, 9);

  for (bool shortText : {true, false}) {
    for (size_t at : {size_t{28}, size_t{60}}) {
      SCOPED_TRACE(std::string(shortText ? "4-bit" : "9-bit") + " text, rare codes at bytes " + std::to_string(at) +
                   "-" + std::to_string(at + 3) + " of each run");
      Bytes input(kBlockBytes);
      for (size_t i = 0; i < input.size(); ++i)
        input[i] = shortText ? static_cast<uint8_t>(text[(i * 7 + i / 5) % text.size()]) : nineBits;
      // The rare group in every other run, so that the vector packing also
      // starts again after each run it leaves.
      for (size_t run = 0; run + 64 <= input.size(); run += 128)
        std::copy(rare, rare + 4, input.begin() + static_cast<std::ptrdiff_t>(run + at));
      const Bytes chunk = Pack(list, input);
      ExpectSameBytes(chunk, PackChunk(list, input));
      ExpectSameBytes(UnpackChunk(list, chunk), input);
    }
  }
  if (!CpuFeatures_Has(CpuBuild::kVector))
    GTEST_SKIP() << "this processor has no AVX-512 packing: only the scalar groups were checked";
}

// ---- the encoding pass ----

namespace {

struct Pass {
  Error error;
  EncodeStats stats;
};

// An open descriptor, closed when the object goes.
struct Fd {
  explicit Fd(int descriptor) : fd(descriptor) {}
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
  // 2 and 4 MiB end exactly where a piece does (the pieces of 2 MiB the
  // threads pack), on one thread and on several, in a file and in memory.
  const uint64_t mib = uint64_t{1} << 20;
  static_assert(kPieceBytes == 2 << 20, "the sizes of whole pieces");
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, uint64_t{kBlockBytes}, uint64_t{kBlockBytes + 1}, uint64_t{40000},
                        2 * mib, 4 * mib}) {
    const Bytes source = RandomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size) + 1);
    WriteFile(dir / "source", source);
    std::vector<SymbolCode> list = EncoderListFor(source);

    // Full blocks, then the rest; an empty source still has one chunk, and a
    // source of whole blocks has no empty chunk after them.
    Bytes expected = HeaderBytes(list);
    size_t squished = 0;
    for (std::span<const uint8_t> block : Format_Blocks(source)) {
      const Bytes chunk = PackChunk(list, Bytes(block.begin(), block.end()));
      expected.insert(expected.end(), chunk.begin(), chunk.end());
      squished += chunk.size();
    }
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, " << threads << " threads");
      const Pass pass = RunPass(list, dir / "source", dir / "squish", true, -1, threads);
      ASSERT_FALSE(pass.error) << ErrorText(pass.error);
      ExpectSameBytes(ReadFile(dir / "squish"), expected);
      EXPECT_EQ(pass.stats.sourceBytes, size);
      EXPECT_EQ(pass.stats.squishedBytes, squished);
      Bytes inMemory;
      ASSERT_FALSE(Encode(source, inMemory, {.threads = threads}));
      ExpectSameBytes(inMemory, expected);
    }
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
  for (uint64_t counted : {uint64_t{source.size() - 1}, uint64_t{source.size() + 1}, uint64_t{kBlockBytes}}) {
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
  // The folder's own full device, never the machine's.
  const std::string why = MakeDevice(dir / "full", kFullMajor, kFullMinor);
  const struct {
    const char* name;
    std::string source;
    std::string squish;
    bool header;     // write the header first
    int allocations; // allocations that succeed before failures start; -1: none fail
    ErrorKind error;
  } cases[] = {
      {"read of the source fails", dir.path(), dir / "squish", true, -1, ErrorKind::kSourceReread},
      {"no input buffer", dir / "source", dir / "squish", true, 0, ErrorKind::kEncodeBuffers},
      {"no output buffer", dir / "source", dir / "squish", true, 1, ErrorKind::kEncodeBuffers},
      // Last: without the device (mknod needs root) the test ends there.
      {"chunk write fails", dir / "source", dir / "full", false, -1, ErrorKind::kSquishWrite},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool device = c.squish == dir / "full";
    if (device && !why.empty()) GTEST_SKIP() << why;
    std::vector<SymbolCode> list = TreeListFor(ReadFile(dir / "source"));
    const Pass pass = RunPass(list, c.source, c.squish, c.header, c.allocations);
    EXPECT_EQ(pass.error.kind, c.error);
    if (!device) {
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
  CodeList codes;
  ASSERT_FALSE(Encoder_FitCode(counts, codes));
  ASSERT_EQ(codes.count, kSymbolCount);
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

// ---- the parallel encode: every thread count writes the one-thread file ----

namespace {

struct FileEncode {
  Error error;
  EncodeStats stats;
  Bytes squish;
};

// The file-level steps as `ok e` takes them on `threads` threads: the count,
// the list, the header, the pass. `during` runs on the calling thread at
// every progress report of the pass.
FileEncode EncodeFileWith(const std::string& sourceName, const std::string& squishName, unsigned threads,
                          const std::function<void(uint64_t done)>& during = {}) {
  FileEncode result;
  const Fd source = OpenSource(sourceName);
  FrequencyCounts counts = {};
  if ((result.error = CountByteFrequencies(source.fd, counts, threads))) return result;
  const std::vector<SymbolCode> list = EncoderList(counts);
  const CodeList codes = MakeCodeList(list);
  const Bytes header = HeaderBytes(list);
  const Fd squish(open(squishName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (squish.fd < 0 || write(squish.fd, header.data(), header.size()) != static_cast<ssize_t>(header.size()))
    throw std::runtime_error("cannot write " + squishName);
  uint64_t expected = 0;
  for (int b = 0; b < 256; ++b) expected += counts[b];
  Callbacks callbacks;
  callbacks.user = const_cast<std::function<void(uint64_t)>*>(&during);
  callbacks.progress = [](void* user, uint64_t done, uint64_t) {
    auto* f = static_cast<std::function<void(uint64_t)>*>(user);
    if (*f) (*f)(done);
  };
  result.error = Encode_PackFile(codes, source.fd, squish.fd, expected, result.stats, threads, &callbacks);
  result.squish = ReadFile(squishName);
  return result;
}

// Each file at one thread, then at several: the same bytes and totals, from
// the file-level steps and from the whole-buffer encode.
void ExpectEveryThreadCountAlike(const std::string& name, const Bytes& source) {
  SCOPED_TRACE(name);
  ScratchDir dir;
  WriteFile(dir / "source", source);
  const FileEncode one = EncodeFileWith(dir / "source", dir / "one.sq", 1);
  ASSERT_FALSE(one.error) << ErrorText(one.error);
  EXPECT_EQ(one.stats.sourceBytes, source.size());
  Bytes inMemory;
  ASSERT_FALSE(Encode(source, inMemory, {.threads = 1}));
  ExpectSameBytes(inMemory, one.squish);
  for (unsigned threads : {2u, 3u, 8u, 0u}) {
    SCOPED_TRACE(threads);
    const FileEncode many = EncodeFileWith(dir / "source", dir / "many.sq", threads);
    ASSERT_FALSE(many.error) << ErrorText(many.error);
    EXPECT_EQ(many.stats.sourceBytes, one.stats.sourceBytes);
    EXPECT_EQ(many.stats.squishedBytes, one.stats.squishedBytes);
    EXPECT_TRUE(many.squish == one.squish) << "the squish file differs from the one-thread file";
    ASSERT_FALSE(Encode(source, inMemory, {.threads = threads}));
    EXPECT_TRUE(inMemory == one.squish) << "the whole-buffer encode differs";
  }
}

} // namespace

TEST(ParallelEncode, CorpusAsOneThreadWritesIt) {
  const std::vector<std::string> files = CorpusFilesOrSkip();
  if (files.empty()) return;
  Bytes all;
  for (const std::string& f : files) {
    const Bytes bytes = ReadFile(f);
    all.insert(all.end(), bytes.begin(), bytes.end());
  }
  // The whole corpus, end to end until it spans several pieces, so the
  // threads have something to share; one file alone is a piece.
  Bytes many;
  while (many.size() < 4 * kPieceBytes + kBlockBytes / 3) many.insert(many.end(), all.begin(), all.end());
  ExpectEveryThreadCountAlike("corpus end to end", many);
  ExpectEveryThreadCountAlike(files.front(), ReadFile(files.front()));
}

// Workers that cannot have their buffers (a read buffer, a piece's room)
// leave the count and the packing to those that can, down to the calling
// thread alone: the encode succeeds with the one-thread bytes, from a file
// and from memory, however many workers got theirs.
TEST(ParallelEncode, WorkersWithoutBuffersLeaveTheWorkToTheOthers) {
  ScratchDir dir;
  const Bytes source = Concat({RepeatedText(3 * kPieceBytes), RandomBytes(2 * kPieceBytes + 777, 5)});
  WriteFile(dir / "source", source);
  const FileEncode one = EncodeFileWith(dir / "source", dir / "one.sq", 1);
  ASSERT_FALSE(one.error) << ErrorText(one.error);
  for (int allocations : {0, 1, 2, 3, 5}) {
    SCOPED_TRACE(testing::Message() << allocations << " worker allocations succeed");
    WorkerAllocationFailures failures(allocations);
    const FileEncode many = EncodeFileWith(dir / "source", dir / "many.sq", 4);
    ASSERT_FALSE(many.error) << ErrorText(many.error);
    EXPECT_TRUE(many.squish == one.squish) << "the squish file differs from the one-thread file";
    Bytes inMemory;
    ASSERT_FALSE(Encode(source, inMemory, {.threads = 4}));
    EXPECT_TRUE(inMemory == one.squish) << "the whole-buffer encode differs";
  }
}

TEST(ParallelEncode, SizesAroundBlocksAndPiecesAndSplitChunks) {
  // Text with runs, whole pieces and short ends: the pieces are cut where
  // the one-thread pass cuts its blocks.
  const Bytes text = CorpusFile("alice29.txt");
  auto textOf = [&](size_t n) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) out[i] = text[i % text.size()];
    return out;
  };
  for (size_t size : {size_t{0}, size_t{1}, size_t{kBlockBytes}, size_t{kPieceBytes - 1}, size_t{kPieceBytes},
                      size_t{kPieceBytes + 1}, size_t{3 * kPieceBytes + 2 * kBlockBytes + 7}}) {
    ExpectEveryThreadCountAlike("text of " + std::to_string(size), textOf(size));
  }
  // With a code in which 'X' takes 12 bits, a block of 'X' alone comes to
  // more than a chunk may hold: blocks of 'X' in several pieces, one across a
  // piece boundary, end their chunks early and go on in chunks of their own.
  Bytes split = textOf(3 * kPieceBytes + 5 * kBlockBytes);
  for (size_t at : {size_t{kPieceBytes - kBlockBytes / 2}, size_t{2 * kPieceBytes + 100}, size_t{3 * kPieceBytes}})
    std::fill_n(BytesAt(split, at), 2 * kBlockBytes, uint8_t{'X'});
  ScratchDir dir;
  WriteFile(dir / "split", split);
  const std::vector<SymbolCode> list = LongCodeList();
  const Pass one = RunPass(list, dir / "split", dir / "one.sq");
  ASSERT_FALSE(one.error) << ErrorText(one.error);
  const Bytes oneSquish = ReadFile(dir / "one.sq");
  {
    const CodeList codes = MakeCodeList(list);
    std::vector<uint8_t> pack(kBlockChunksRoom);
    uint64_t squished = 0, chunks = 0;
    for (size_t at = 0; at < split.size(); at += kBlockBytes) {
      const auto n = static_cast<uint16_t>(std::min<size_t>(kBlockBytes, split.size() - at));
      ASSERT_FALSE(Encode_BlockChunks(codes, n, split.data() + at, pack.data(), squished,
                                      [&](const uint8_t*, uint32_t) { return ++chunks, Error{}; }));
    }
    ASSERT_GE(chunks, split.size() / kBlockBytes + 3) << "no block was split";
  }
  for (unsigned threads : {2u, 5u, 0u}) {
    SCOPED_TRACE(threads);
    const Pass many = RunPass(list, dir / "split", dir / "many.sq", true, -1, threads);
    ASSERT_FALSE(many.error) << ErrorText(many.error);
    EXPECT_EQ(many.stats.squishedBytes, one.stats.squishedBytes);
    EXPECT_TRUE(ReadFile(dir / "many.sq") == oneSquish) << "the squish file differs from the one-thread file";
  }
}

// The source changes under the running threads, at the calling thread's
// progress report: the pass ends with kSourceChanged, whatever the threads
// had in hand.
TEST(ParallelEncode, SourceThatGrowsOrShrinksWhileThreadsRun) {
  const Bytes source = RandomBytes(6 * kPieceBytes + 11, 21);
  const struct {
    const char* name;
    off_t newSize; // the size the source is cut to; -1: grows by some bytes
  } cases[] = {
      {"grows", -1},
      {"shrinks to a piece's end", 4 * static_cast<off_t>(kPieceBytes)},
      {"shrinks within a block", 5 * static_cast<off_t>(kPieceBytes) + 100},
      {"shrinks to nothing", 0},
  };
  for (const auto& c : cases) {
    for (unsigned threads : {1u, 4u, 0u}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
      ScratchDir dir;
      WriteFile(dir / "source", source);
      bool changed = false;
      const FileEncode result = EncodeFileWith(dir / "source", dir / "s.sq", threads, [&](uint64_t) {
        if (changed) return;
        changed = true;
        if (c.newSize < 0) {
          FILE* more = std::fopen((dir / "source").c_str(), "ab");
          ASSERT_NE(more, nullptr);
          ASSERT_EQ(std::fwrite("grown", 1, 5, more), 5u);
          ASSERT_EQ(std::fclose(more), 0);
        } else {
          ASSERT_EQ(truncate((dir / "source").c_str(), c.newSize), 0);
        }
      });
      ASSERT_TRUE(changed) << "no progress report";
      EXPECT_EQ(result.error.kind, ErrorKind::kSourceChanged) << ErrorText(result.error);
    }
  }
}

// A source cut short while it is counted: the counts do not add up to the
// size the pass finds, so the pass refuses it.
TEST(ParallelEncode, SourceThatShrinksWhileCounted) {
  ScratchDir dir;
  WriteFile(dir / "source", RandomBytes(6 * kPieceBytes, 22));
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const Fd source = OpenSource(dir / "source");
    const std::string name = dir / "source";
    Callbacks callbacks;
    callbacks.user = const_cast<std::string*>(&name);
    callbacks.progress = [](void* user, uint64_t, uint64_t) {
      truncate(static_cast<std::string*>(user)->c_str(), kBlockBytes);
    };
    FrequencyCounts counts = {};
    ASSERT_FALSE(CountByteFrequencies(source.fd, counts, threads, &callbacks));
    uint64_t counted = 0;
    for (int b = 0; b < 256; ++b) counted += counts[b];
    EXPECT_GT(counted, kBlockBytes);
    const CodeList codes = MakeCodeList(EncoderList(counts));
    const Fd squish(open((dir / "s.sq").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666));
    EncodeStats stats;
    EXPECT_EQ(Encode_PackFile(codes, source.fd, squish.fd, counted, stats, threads).kind, ErrorKind::kSourceChanged);
    WriteFile(dir / "source", RandomBytes(6 * kPieceBytes, 22));
  }
}

TEST(ParallelEncode, ProgressOnTheCallingThreadUpToTheTotal) {
  ScratchDir dir;
  const Bytes source = RandomBytes(5 * kPieceBytes + 3, 23);
  WriteFile(dir / "source", source);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<uint64_t> done;
  bool elsewhere = false;
  const FileEncode result = EncodeFileWith(dir / "source", dir / "s.sq", 4, [&](uint64_t d) {
    elsewhere |= std::this_thread::get_id() != caller;
    done.push_back(d);
  });
  ASSERT_FALSE(result.error);
  EXPECT_FALSE(elsewhere);
  ASSERT_GE(done.size(), 2u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), source.size());
}
