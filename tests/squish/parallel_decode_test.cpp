// SPDX-License-Identifier: MIT
// The parallel fast decode against the one-thread run, the reference: the
// same bytes, status and offset, and the same destination left behind, on
// intact and damaged squish files alike. Small pieces make many of them in
// small inputs, and damage is put right at and around the cuts between
// pieces. Runs under ThreadSanitizer too (scripts/sanitize.sh).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <thread>
#include <tuple>
#include <unistd.h>

#include "api/api_internal.h"
#include "common/platform_testing.h"
#include "squish/parallel_run.h"
#include "support/test_support.h"

using namespace trelk_test;

namespace {

constexpr unsigned kThreads = 4;

size_t HeaderSize(const Bytes& squish) {
  const size_t count = static_cast<size_t>(std::atoi(reinterpret_cast<const char*>(squish.data())));
  size_t lines = 0;
  for (size_t i = 0; i < squish.size(); ++i)
    if (squish[i] == '\n' && ++lines == count + 1) return i + 1;
  return squish.size();
}

// Text, incompressible bytes, long runs of one byte (8 bytes out per packed
// byte) and skewed bytes, so chunks of every length and ratio follow one
// another.
Bytes MixedSource(size_t textBytes) {
  const Bytes text = CorpusFile("alice29.txt");
  Bytes b;
  while (b.size() < textBytes) b.insert(b.end(), text.begin(), text.end());
  b.resize(textBytes);
  const Bytes noise = RandomBytes(150000, 7);
  b.insert(b.end(), noise.begin(), noise.end());
  b.insert(b.end(), 300000, 'z');
  std::mt19937 rng(3);
  for (int i = 0; i < 200000; ++i) b.push_back(static_cast<uint8_t>(rng() % 7 == 0 ? rng() : 'a' + rng() % 3));
  b.insert(b.end(), text.begin(), BytesAt(text, std::min<size_t>(text.size(), 40000)));
  return b;
}

struct Outcome {
  Error error;
  Bytes out;
};

Outcome InMemory(const Bytes& squish, unsigned threads, uint32_t pieceBytes) {
  Outcome o;
  o.error = Api_DecodeInPieces(squish, o.out, {.decoder = DecoderKind::kFast, .threads = threads}, pieceBytes);
  return o;
}

void ExpectSameOutcome(const Outcome& reference, const Outcome& parallel) {
  EXPECT_EQ(parallel.error.kind, reference.error.kind);
  EXPECT_EQ(parallel.error.value, reference.error.value);
  EXPECT_EQ(parallel.error.osError, reference.error.osError);
  EXPECT_EQ(parallel.out.size(), reference.out.size());
  EXPECT_TRUE(parallel.out == reference.out) << "other bytes";
}

// Damaged copies of `squish`: cuts, bit flips, spliced, lost and repeated
// ranges, at the cuts between pieces of `pieceBytes` and anywhere.
std::vector<std::pair<std::string, Bytes>> Damaged(const Bytes& squish, uint32_t pieceBytes, uint32_t salt) {
  const size_t header = HeaderSize(squish);
  const size_t packed = squish.size() - header;
  std::vector<std::pair<std::string, Bytes>> cases;
  std::mt19937 rng(salt);
  auto anywhere = [&] { return header + rng() % packed; };
  // Cuts between pieces, some past the first few.
  std::vector<size_t> cuts;
  for (size_t k : {size_t{1}, size_t{2}, packed / pieceBytes / 2, packed / pieceBytes - 1})
    if (k >= 1 && k * pieceBytes < packed) cuts.push_back(header + k * pieceBytes);
  for (size_t cut : cuts) {
    for (int d = -3; d <= 3; ++d) {
      const size_t at = cut + static_cast<size_t>(d);
      if (at <= header || at >= squish.size()) continue;
      Bytes flipped = squish;
      flipped[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
      cases.push_back({"flip at cut " + std::to_string(cut) + (d < 0 ? "" : "+") + std::to_string(d), flipped});
      cases.push_back({"end at cut " + std::to_string(at), Prefix(squish, at)});
    }
  }
  for (int i = 0; i < 4; ++i) {
    const size_t at = anywhere();
    cases.push_back({"end inside the data at " + std::to_string(at), Prefix(squish, at)});
  }
  cases.push_back({"last byte lost", Bytes(squish.begin(), squish.end() - 1)});
  for (int i = 0; i < 4; ++i) {
    Bytes b = squish;
    for (int f = 0; f < 1 + i * 3; ++f) b[anywhere()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    cases.push_back({"flips " + std::to_string(i), b});
  }
  for (int i = 0; i < 3; ++i) {
    const size_t from = anywhere(), n = 1 + rng() % 40000;
    Bytes b = squish;
    b.erase(BytesAt(b, from), BytesAt(b, std::min(b.size(), from + n)));
    cases.push_back({"range lost " + std::to_string(i), b});
    const size_t other = anywhere(), m = 1 + rng() % 30000;
    Bytes c = squish;
    const Bytes copy(BytesAt(squish, other), BytesAt(squish, std::min(squish.size(), other + m)));
    c.insert(BytesAt(c, from), copy.begin(), copy.end());
    cases.push_back({"range spliced in " + std::to_string(i), c});
    Bytes z = squish;
    std::fill(BytesAt(z, from), BytesAt(z, std::min(z.size(), from + n)), 0);
    cases.push_back({"range zeroed " + std::to_string(i), z});
  }
  return cases;
}

TEST(ParallelDecode, InMemoryMatchesOneThread) {
  const Bytes source = MixedSource(2500000);
  const Bytes squish = SquishInMemory(source);
  {
    const Outcome reference = InMemory(squish, 1, 0);
    ASSERT_FALSE(reference.error);
    ASSERT_TRUE(reference.out == source);
  }
  for (uint32_t pieceBytes : {333u, 4096u, 24577u, 100000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceBytes));
    ExpectSameOutcome(InMemory(squish, 1, 0), InMemory(squish, kThreads, pieceBytes));
  }
  // The default pieces and every processor.
  ExpectSameOutcome(InMemory(squish, 1, 0), InMemory(squish, 0, 0));
  for (uint32_t pieceBytes : {1000u, 24576u}) {
    for (const auto& [name, damaged] : Damaged(squish, pieceBytes, pieceBytes)) {
      SCOPED_TRACE(name + ", pieces of " + std::to_string(pieceBytes));
      ExpectSameOutcome(InMemory(damaged, 1, 0), InMemory(damaged, kThreads, pieceBytes));
    }
  }
}

TEST(ParallelDecode, SmallAndOddInputs) {
  // Inputs of a few chunks, pieces down to one byte, and data that end right
  // after the header, inside the first chunk or right after it.
  // Pieces of a few bytes only where there are few bytes: every piece
  // decodes up to a chunk's end.
  const std::vector<std::tuple<std::string, Bytes, std::vector<uint32_t>>> sources = {
      {"empty", {}, {1, 2, 3, 24576}},
      {"one byte", {'x'}, {1, 2, 3, 24576}},
      {"one block", RandomBytes(kBlockBytes, 1), {50, 24576, 24578, 49155}},
      {"three blocks of text", MixedSource(3 * kBlockBytes), {50, 24576, 24578, 49155}},
  };
  for (const auto& [name, source, pieceSizes] : sources) {
    const Bytes squish = SquishInMemory(source);
    const size_t header = HeaderSize(squish);
    std::vector<Bytes> inputs = {squish};
    for (size_t end : {header, header + 1, header + 2, squish.size() - 2})
      if (end > 0 && end < squish.size()) inputs.push_back(Prefix(squish, end));
    for (size_t i = 0; i < inputs.size(); ++i) {
      for (uint32_t pieceBytes : pieceSizes) {
        SCOPED_TRACE(name + ", input " + std::to_string(i) + ", pieces of " + std::to_string(pieceBytes));
        ExpectSameOutcome(InMemory(inputs[i], 1, 0), InMemory(inputs[i], kThreads, pieceBytes));
      }
    }
  }
}

// ---- the calling thread's part, on its own ----

// The packed data of a source, its table and where its chunks truly start
// (from the chunks the blocks pack to, not from a decode).
struct Packed {
  Bytes source;
  Bytes data; // the squish file's bytes after the header
  DecodeTable table;
  std::vector<uint64_t> starts;

  explicit Packed(Bytes bytes) : source(std::move(bytes)) {
    const std::vector<SymbolCode> list = EncoderListFor(source);
    const Bytes squish = SquishInMemory(source);
    data.assign(BytesAt(squish, HeaderSize(squish)), squish.end());
    const CodeList codes = MakeCodeList(list);
    EXPECT_FALSE(CCodec_BuildTable(codes.count, kEndSymbol, codes.entries, table));
    EXPECT_FALSE(CCodec_BuildFastTable(table));
    uint64_t at = 0;
    for (std::span<const uint8_t> block : Format_Blocks(source)) {
      starts.push_back(at);
      at += PackChunk(list, Bytes(block.begin(), block.end())).size();
    }
    EXPECT_EQ(at, data.size());
  }
  Unsquish_Bytes Held() const { return {.data = data.data(), .held = data.size(), .end = true}; }
};

// The caller's sink: the bytes handed to it, and how many chunks the caller
// decoded itself (each takes Room()).
struct CountingSink {
  Bytes out;
  Bytes room = Bytes(kDecodeOutputArea);
  uint64_t ownDecodes = 0;
  uint8_t* Room() {
    ++ownDecodes;
    return room.data();
  }
  Error Commit(uint32_t n) { return Append(room.data(), n); }
  Error Append(const uint8_t* from, size_t n) {
    out.insert(out.end(), from, from + n);
    return {};
  }
};

// A worker's record is taken only where it starts exactly at the true next
// chunk start: one a byte before or past it decoded other bits, here bytes
// that are no chunk's, and the caller decodes that chunk itself. Records at
// the true starts of every other chunk hold its true bytes and are taken.
TEST(ParallelDecode, OnlyARecordAtTheTrueChunkStartIsTaken) {
  const Packed p(MixedSource(120000));
  ASSERT_GE(p.starts.size(), 20u);
  Unsquish_Piece piece;
  piece.bytes = p.Held();
  std::vector<Unsquish_Record> records;
  Bytes output(p.source.size() + 64, 'Q');
  piece.output = output.data();
  piece.outputBytes = output.size();
  std::vector<std::span<const uint8_t>> blocks;
  for (std::span<const uint8_t> block : Format_Blocks(p.source)) blocks.push_back(block);
  uint64_t offBy1 = 0;
  for (size_t i = 0; i < p.starts.size(); ++i) {
    const uint64_t start = p.starts[i];
    const uint64_t next = i + 1 < p.starts.size() ? p.starts[i + 1] : p.data.size();
    // The result a record past the start would have to rejoin the true chunk
    // starts after it; its bytes are 'Q's.
    const auto wrong = [&](uint64_t at) {
      return Unsquish_Record{at, 100, static_cast<uint32_t>(p.source.size()) - 100, static_cast<uint16_t>(next - at + 1)};
    };
    if (start > 0) records.push_back(wrong(start - 1));
    if (i % 2 == 0) {
      const auto out = static_cast<uint32_t>(blocks[i].data() - p.source.data());
      std::memcpy(output.data() + out, blocks[i].data(), blocks[i].size());
      records.push_back({start, static_cast<uint32_t>(blocks[i].size()), out, static_cast<uint16_t>(next - start + 1)});
    } else {
      ++offBy1;
    }
    records.push_back(wrong(start + 1));
  }
  piece.records = records.data();
  piece.recordCount = records.size();
  Bytes area(kDecodeInputArea, 0);
  CountingSink sink;
  uint64_t next = 0, total = 0;
  bool done = false;
  const Error e = Unsquish_Take(p.table, piece, UINT64_MAX, area.data(), 0, sink, next, done, total);
  EXPECT_FALSE(e) << ErrorText(e);
  EXPECT_TRUE(done);
  EXPECT_EQ(next, p.data.size());
  EXPECT_TRUE(sink.out == p.source) << "a record off the chunk start was taken";
  EXPECT_EQ(sink.ownDecodes, offBy1);
}

// The caller decodes a chunk itself only where no worker's record of its
// piece starts at it: on intact data the workers fall into step within
// their first chunk, so that is the chunks near the data's end (decoded in
// the caller's one input area) and seldom one more. Every piece keeps its
// own slot here, so its records are still there after the run.
TEST(ParallelDecode, CallerDecodesOnlyWhatNoRecordHolds) {
  const Packed p(MixedSource(2000000));
  for (uint32_t pieceBytes : {24577u, 100000u}) {
    SCOPED_TRACE("pieces of " + std::to_string(pieceBytes));
    const uint64_t pieces = (p.data.size() + pieceBytes - 1) / pieceBytes;
    Unsquish_PieceSet set;
    ASSERT_FALSE(set.Make(static_cast<unsigned>(pieces + 1), Unsquish_OutputBytes(pieceBytes), 0));
    const Unsquish_Bytes bytes = p.Held();
    auto fill = [&](uint64_t, Unsquish_Piece& piece) { piece.bytes = bytes; };
    Bytes area(kDecodeInputArea, 0);
    CountingSink sink;
    uint64_t total = 0, next = 0;
    Workers_Pool pool;
    const Error e = Unsquish_Parallel(p.table, pool, kThreads, pieceBytes, set.Pieces(), area.data(), 0, fill, sink,
                                      [](uint64_t) {}, [](Unsquish_Piece&) {}, total, next);
    ASSERT_FALSE(e) << ErrorText(e);
    ASSERT_TRUE(sink.out == p.source);

    uint64_t must = 0, nearTheEnd = 0;
    for (uint64_t start : p.starts) {
      const Unsquish_Piece& piece = set.Pieces()[static_cast<size_t>(start / pieceBytes)];
      const std::span<const Unsquish_Record> records(piece.records, piece.recordCount);
      must += std::none_of(records.begin(), records.end(), [start](const Unsquish_Record& r) { return r.start == start; });
      nearTheEnd += p.data.size() - start < kChunkLookahead;
    }
    EXPECT_EQ(sink.ownDecodes, must);
    EXPECT_LE(must, nearTheEnd + pieces / 10) << "of " << p.starts.size() << " chunks in " << pieces << " pieces";

  }
}

// ---- the run over a squish stream ----

struct FileOutcome {
  Error error;
  Bytes dest;
  uint64_t total = 0;
};

// Decodes `squishPath` (read from a pipe fed by a thread when `viaPipe`)
// into `destPath` with the given threads and pieces.
FileOutcome OverStream(const std::string& squishPath, const std::string& destPath, bool viaPipe, unsigned threads,
                       uint32_t pieceBytes, bool destReadOnly = false, const Callbacks* callbacks = nullptr) {
  FileOutcome o;
  FILE* squish = nullptr;
  std::thread feeder;
  if (viaPipe) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    feeder = std::thread([bytes = ReadFile(squishPath), fd = fds[1]] {
      // A run that stops early closes its end: the write then fails here.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + at, std::min<size_t>(bytes.size() - at, 100000));
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      close(fd);
    });
    squish = fdopen(fds[0], "rb");
  } else {
    squish = std::fopen(squishPath.c_str(), "rb");
  }
  EXPECT_TRUE(squish);
  CodeList list;
  DecodeTable table;
  uint64_t headerBytes = 0;
  o.error = HuffTree_ReadCodeList(squish, list, &headerBytes);
  if (!o.error) o.error = CCodec_BuildTable(list.count, kEndSymbol, list.entries, table);
  if (!o.error) o.error = CCodec_BuildFastTable(table);
  if (o.error) {
    std::fclose(squish);
  } else {
    const int dest = destReadOnly ? open(destPath.c_str(), O_RDONLY | O_CREAT, 0666)
                                  : open(destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    DecodeRun run;
    o.error = Unsquish_Open(squish, dest, run);
    run.base = headerBytes;
    if (!o.error)
      o.error = Unsquish_Chunks(run, table, {.threads = threads, .segmentBytes = pieceBytes, .callbacks = callbacks});
    o.total = run.total;
  }
  if (feeder.joinable()) feeder.join();
  o.dest = ReadFile(destPath);
  return o;
}

TEST(ParallelDecode, StreamRunMatchesOneThread) {
  ScratchDir dir;
  const Bytes source = MixedSource(1200000);
  const Bytes squish = SquishInMemory(source);
  std::vector<std::pair<std::string, Bytes>> cases = {{"intact", squish}};
  for (auto& c : Damaged(squish, 5000, 11)) cases.push_back(std::move(c));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, bytes] = cases[i];
    if (i % 3 != 0 && i > 1) continue; // a sample of the damage is enough here
    WriteFile(dir / "f.sq", bytes);
    const FileOutcome reference = OverStream(dir / "f.sq", dir / "one", false, 1, 0);
    if (i == 0) {
      ASSERT_FALSE(reference.error);
      ASSERT_TRUE(reference.dest == source);
      EXPECT_EQ(reference.total, source.size());
    }
    for (bool viaPipe : {false, true}) {
      for (uint32_t pieceBytes : {5000u, 70000u}) {
        SCOPED_TRACE(name + (viaPipe ? ", pipe" : ", file") + ", pieces of " + std::to_string(pieceBytes));
        const FileOutcome parallel = OverStream(dir / "f.sq", dir / "par", viaPipe, kThreads, pieceBytes);
        EXPECT_EQ(parallel.error.kind, reference.error.kind);
        // The offsets count from the file's start, a pipe's too: the header
        // reader counts the bytes it took.
        EXPECT_EQ(parallel.error.value, reference.error.value);
        EXPECT_TRUE(parallel.dest == reference.dest) << parallel.dest.size() << " bytes, not " << reference.dest.size();
        if (!reference.error) {
          EXPECT_EQ(parallel.total, reference.total);
        }
      }
    }
  }
}

// Without memory the run fails with kWorkBuffer, having closed both files it
// took over; without memory for the pieces alone it keeps one thread and
// gives the one-thread result.
TEST(ParallelDecode, StreamRunWithoutMemory) {
  ScratchDir dir;
  const Bytes source = MixedSource(300000);
  WriteFile(dir / "f.sq", SquishInMemory(source));
  struct Failures {
    explicit Failures(int after) { Platform_FailAllocationsAfter(after); }
    ~Failures() { Platform_FailAllocationsAfter(-1); }
  };
  for (int after = 0; after < 3; ++after) {
    FILE* squish = std::fopen((dir / "f.sq").c_str(), "rb");
    ASSERT_TRUE(squish);
    const int dest = open((dir / "o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    {
      DecodeRun run;
      Failures failures(after);
      EXPECT_EQ(Unsquish_Open(squish, dest, run).kind, ErrorKind::kWorkBuffer);
    }
    EXPECT_EQ(fcntl(dest, F_GETFD), -1) << "the destination was left open";
  }
  // The run's own three blocks, then nothing for the pieces.
  FILE* squish = std::fopen((dir / "f.sq").c_str(), "rb");
  ASSERT_TRUE(squish);
  CodeList list;
  DecodeTable table;
  ASSERT_FALSE(HuffTree_ReadCodeList(squish, list));
  ASSERT_FALSE(CCodec_BuildTable(list.count, kEndSymbol, list.entries, table));
  ASSERT_FALSE(CCodec_BuildFastTable(table));
  DecodeRun run;
  {
    Failures failures(3);
    ASSERT_FALSE(Unsquish_Open(squish, open((dir / "o").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666), run));
    EXPECT_FALSE(Unsquish_Chunks(run, table, {.threads = kThreads, .segmentBytes = 4000}));
  }
  EXPECT_TRUE(ReadFile(dir / "o") == source);
}

// Progress comes on the calling thread, never goes back and stays within
// the file's size, whatever the thread count.
TEST(ParallelDecode, StreamRunReportsProgress) {
  ScratchDir dir;
  const Bytes squish = SquishInMemory(MixedSource(9000000));
  WriteFile(dir / "f.sq", squish);
  struct Seen {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    bool elsewhere = false;
  };
  for (unsigned threads : {1u, kThreads}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    Seen seen;
    Callbacks callbacks;
    callbacks.user = &seen;
    callbacks.progress = [](void* user, uint64_t done, uint64_t total) {
      Seen& s = *static_cast<Seen*>(user);
      s.elsewhere |= std::this_thread::get_id() != s.caller;
      s.calls.push_back({done, total});
    };
    const FileOutcome o = OverStream(dir / "f.sq", dir / "o", false, threads, 0, false, &callbacks);
    ASSERT_FALSE(o.error);
    EXPECT_FALSE(seen.elsewhere);
    ASSERT_GE(seen.calls.size(), 2u);
    for (size_t i = 0; i < seen.calls.size(); ++i) {
      EXPECT_EQ(seen.calls[i].second, squish.size());
      EXPECT_LE(seen.calls[i].first, squish.size());
      if (i > 0) {
        EXPECT_GE(seen.calls[i].first, seen.calls[i - 1].first);
      }
    }
  }
}

TEST(ParallelDecode, StreamWriteFailureMatchesOneThread) {
  ScratchDir dir;
  WriteFile(dir / "f.sq", SquishInMemory(MixedSource(400000)));
  const FileOutcome reference = OverStream(dir / "f.sq", dir / "one", false, 1, 0, true);
  EXPECT_EQ(reference.error.kind, ErrorKind::kDestWrite);
  EXPECT_EQ(reference.error.osError, EBADF);
  const FileOutcome parallel = OverStream(dir / "f.sq", dir / "par", false, kThreads, 3000, true);
  EXPECT_EQ(parallel.error.kind, ErrorKind::kDestWrite);
  EXPECT_EQ(parallel.error.osError, EBADF);
}

} // namespace

namespace {

// The program end to end: `ok f` on a squish file large enough for every
// processor says, writes and leaves what `ok d` (one thread) does, intact,
// damaged in the middle, and cut inside a chunk; a write that fails past a
// limit stops it with the same text and the same bytes written.
TEST(ParallelDecode, CommandMatchesOneThread) {
  ScratchDir dir;
  // Past the size below which the run keeps one thread, whatever the data
  // (the corpus's, or the stand-in that packs tighter).
  Bytes squish;
  for (size_t n = 9000000; squish.size() <= (size_t{5} << 20); n += n / 2) squish = SquishInMemory(MixedSource(n));
  Bytes flipped = squish;
  flipped[squish.size() / 2] ^= 0x10;
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"intact", squish}, {"flipped", flipped}, {"cut", Bytes(squish.begin(), squish.end() - 3000)}};
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    WriteFile(dir / "s.sq", bytes);
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>{}, std::optional<uint64_t>{3000000}}) {
      RunOptions options;
      options.writeLimit = limit;
      const RunResult one = RunTrelk({"ok", "d", "s.sq", "o"}, dir.path(), options);
      const Bytes oneDest = ReadFile(dir / "o");
      const RunResult all = RunTrelk({"ok", "f", "s.sq", "o"}, dir.path(), options);
      EXPECT_EQ(all.status, one.status);
      EXPECT_EQ(all.out, one.out);
      EXPECT_EQ(all.err, one.err);
      EXPECT_TRUE(ReadFile(dir / "o") == oneDest);
    }
  }
}

} // namespace
