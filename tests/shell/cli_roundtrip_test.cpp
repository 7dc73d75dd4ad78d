// SPDX-License-Identifier: MIT
// Round trips through the command line: `ok e`, then every decode command
// gives the source back, for the corpus and for sources at the block
// boundaries; and blocks that pack into more than one chunk may hold are
// split into chunks that each fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>

#include "decoders/decode_harness.h"
#include "support/cli_cases.h"

using namespace trelk_test;
namespace fs = std::filesystem;

namespace {

// ---- round trips: ok e, then every decoder gives back the source ----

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
         for (size_t v = 0; v < 256; ++v) bytes[v] = static_cast<uint8_t>(v);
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
  DecodeTable table;
  if (CCodec_BuildTable(static_cast<uint16_t>(walk.list.size()), kEndSymbol, walk.list.data(), table)) {
    ADD_FAILURE() << "the header's list does not fit the decode table";
    return walk;
  }
  Bytes input(kDecodeInputArea), output(kDecodeOutputArea);
  for (size_t at = walk.header; at < squish.size();) {
    const size_t got = std::min<size_t>(kChunkMaxBytes, squish.size() - at);
    std::fill(input.begin(), input.end(), 0);
    std::copy_n(squish.begin() + static_cast<long>(at), got, input.begin());
    uint32_t decoded = 0;
    const size_t size = CCodec_Decode(table, input.data(), output.data(), &decoded, 0) - 1u;
    if (size > got || decoded > kBlockBytes) {
      ADD_FAILURE() << "the chunk at offset " << at << " takes " << size << " bytes (" << got
                    << " there) and decodes to " << decoded;
      break;
    }
    walk.chunks.push_back({at, size, Bytes(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(decoded))});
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
      {"high_block_aligned", [] { return Concat({RepeatedText(kMiB), HighBytes(kBlockBytes, 1)}); }},
      // Its first block holds 1000 bytes of text, then 15384 high bytes.
      {"high_block_unaligned",
       [] { return Concat({RepeatedText(kMiB + 1000), HighBytes(kBlockBytes, 2), RepeatedText(5000)}); }},
      // More high bytes give them shorter codes; twice the text makes up for it.
      {"three_high_blocks",
       [] {
         Bytes source = RepeatedText(2 * kMiB);
         for (uint32_t salt : {3u, 4u, 5u})
           source = Concat({source, HighBytes(kBlockBytes, salt), RepeatedText(kBlockBytes)});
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
      decoded = Concat({decoded, walk.chunks[next++].decoded});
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
                         [](const testing::TestParamInfo<SplitSource>& test) { return test.param.name; });

} // namespace
