// The file-level calls through the public header: the steps in their order,
// the bytes on disk (the whole-buffer encode's, for every thread count), and
// the errors with the system's errno, the cleanup after them included.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>
#include <unistd.h>

#include "support/test_support.h"
#include "trelk/trelk.h"

using namespace trelk_test;

namespace {

struct StepLog {
  std::vector<trelk::Step> steps;
  bool fdsValid = true;
  static void Record(void* user, trelk::Step step, int fd) {
    auto* log = static_cast<StepLog*>(user);
    log->steps.push_back(step);
    if ((step == trelk::Step::kSquishCreated || step == trelk::Step::kDestCreated) && fd < 0) log->fdsValid = false;
  }
  trelk::Callbacks callbacks() { return {this, Record, nullptr}; }
};

TEST(Files, EncodeAndDecodeGoThroughTheirStepsInOrder) {
  using trelk::Step;
  ScratchDir dir;
  const Bytes source = RepeatedText(100000);
  WriteFile(dir / "src", source);
  StepLog encode;
  trelk::EncodeStats stats;
  ASSERT_FALSE(trelk::EncodeFile((dir / "src").c_str(), (dir / "s.sq").c_str(), stats,
                                 {.threads = 1, .callbacks = encode.callbacks()}));
  EXPECT_EQ(encode.steps, (std::vector<Step>{Step::kCount, Step::kTree, Step::kList, Step::kSquishCreate,
                                             Step::kSquishCreated, Step::kPack}));
  EXPECT_TRUE(encode.fdsValid);
  const Bytes squish = SquishInMemory(source);
  EXPECT_TRUE(ReadFile(dir / "s.sq") == squish);
  EXPECT_EQ(stats.sourceBytes, source.size());
  EXPECT_EQ(stats.squishedBytes, squish.size() - HeaderBytes(EncoderListFor(source)).size());

  for (const trelk::DecoderKind kind :
       {trelk::DecoderKind::kThreaded, trelk::DecoderKind::kPortable, trelk::DecoderKind::kFast}) {
    StepLog decode;
    uint64_t total = 0;
    ASSERT_FALSE(trelk::DecodeFile((dir / "s.sq").c_str(), (dir / "o").c_str(), total,
                                   {.decoder = kind, .threads = 1, .repeats = 1, .callbacks = decode.callbacks()}));
    EXPECT_EQ(decode.steps, (std::vector<Step>{Step::kDecode, Step::kDestCreated, Step::kChunks}));
    EXPECT_TRUE(decode.fdsValid);
    EXPECT_EQ(total, source.size());
    EXPECT_TRUE(ReadFile(dir / "o") == source);
  }
  // Timing: no destination, every repetition counted.
  StepLog timing;
  uint64_t total = 0;
  ASSERT_FALSE(trelk::DecodeFile((dir / "s.sq").c_str(), nullptr, total,
                                 {.decoder = trelk::DecoderKind::kFast, .threads = 1, .repeats = 3,
                                  .callbacks = timing.callbacks()}));
  EXPECT_EQ(timing.steps, (std::vector<Step>{Step::kDecode, Step::kChunks}));
  EXPECT_EQ(total, 3 * source.size());
}

// Every thread count writes the one-thread bytes and decodes them back.
TEST(Files, EveryThreadCountWritesTheSameFile) {
  ScratchDir dir;
  const Bytes source = RepeatedText(5 << 20);
  WriteFile(dir / "src", source);
  const Bytes squish = SquishInMemory(source);
  for (const unsigned threads : {1u, 2u, 7u, 0u}) {
    SCOPED_TRACE(threads);
    trelk::EncodeStats stats;
    ASSERT_FALSE(trelk::EncodeFile((dir / "src").c_str(), (dir / "s.sq").c_str(), stats, {.threads = threads}));
    EXPECT_TRUE(ReadFile(dir / "s.sq") == squish);
    uint64_t total = 0;
    ASSERT_FALSE(trelk::DecodeFile((dir / "s.sq").c_str(), (dir / "o").c_str(), total,
                                   {.decoder = trelk::DecoderKind::kFast, .threads = threads}));
    EXPECT_TRUE(ReadFile(dir / "o") == source);
  }
}

TEST(Files, ErrorsSayWhichStepFailedAndWhy) {
  ScratchDir dir;
  WriteFile(dir / "src", Text("hello world\n"));
  WriteFile(dir / "s.sq", SquishInMemory(Text("hello world\n")));
  WriteFile(dir / "text", Text("hello, world\n"));
  trelk::EncodeStats stats;
  uint64_t total = 0;
  auto at = [&](const char* name) { return dir / name; };

  trelk::Error e = trelk::EncodeFile(at("missing").c_str(), at("x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceOpen);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::EncodeFile(at("src").c_str(), at("nodir/x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishCreate);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::EncodeFile(at("src").c_str(), at("src").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSameFile);
  e = trelk::EncodeFile(dir.path().c_str(), at("x.sq").c_str(), stats);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceNotRegular);
  EXPECT_EQ(e.osError, 0);
  EXPECT_FALSE(FileExists(at("x.sq")));

  e = trelk::DecodeFile(at("missing").c_str(), at("o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishOpen);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::DecodeFile(at("text").c_str(), at("o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kHeaderRead);
  EXPECT_EQ(e.value, 1u); // the count line
  EXPECT_EQ(e.osError, 0);
  e = trelk::DecodeFile(at("s.sq").c_str(), at("nodir/o").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kDestCreate);
  EXPECT_EQ(e.osError, ENOENT);
  e = trelk::DecodeFile(at("s.sq").c_str(), at("s.sq").c_str(), total);
  EXPECT_EQ(e.kind, trelk::ErrorKind::kSameFile);
  EXPECT_FALSE(FileExists(at("o")));
}

// Faults planted in the platform layer's reads and writes: each is reported
// as what failed, with the errno of the call that failed.
TEST(Files, PlantedFaultsAreReportedAsWhatFailed) {
  ScratchDir dir;
  const Bytes source = RepeatedText(100000);
  WriteFile(dir / "src", source);
  const Bytes squish = SquishInMemory(source);
  WriteFile(dir / "s.sq", squish);
  trelk::EncodeStats stats;
  uint64_t total = 0;

  // A read that fails for want of kernel memory is a failed read (20), not
  // the encoder's own buffers (48).
  {
    const ReadFailures reads(0, ENOMEM);
    const trelk::Error e = trelk::EncodeFile((dir / "src").c_str(), (dir / "x.sq").c_str(), stats, {.threads = 1});
    EXPECT_EQ(e.kind, trelk::ErrorKind::kSourceRead);
    EXPECT_EQ(e.osError, ENOMEM);
  }
  // A write that takes no bytes sets no errno; it is reported as EIO, on
  // encode and on decode, and whatever errno was left by earlier calls.
  {
    const StalledWrites writes(0);
    const trelk::Error e = trelk::EncodeFile((dir / "src").c_str(), (dir / "x.sq").c_str(), stats, {.threads = 1});
    EXPECT_EQ(e.kind, trelk::ErrorKind::kSquishWrite);
    EXPECT_EQ(e.osError, EIO);
    EXPECT_FALSE(FileExists(dir / "x.sq"));
  }
  for (const bool pipe : {false, true}) {
    SCOPED_TRACE(pipe ? "squish from a pipe" : "squish from a file");
    std::string name = dir / "s.sq";
    int ends[2] = {-1, -1};
    if (pipe) {
      // The squish file fits the pipe's buffer; its name is the pipe's in
      // /proc/self/fd, which opens the pipe itself.
      ASSERT_EQ(::pipe(ends), 0);
      ASSERT_EQ(write(ends[1], squish.data(), squish.size()), static_cast<ssize_t>(squish.size()));
      close(ends[1]);
      name = "/proc/self/fd/" + std::to_string(ends[0]);
    }
    trelk::Error e;
    {
      const StalledWrites writes(0);
      e = trelk::DecodeFile(name.c_str(), (dir / "o").c_str(), total, {.threads = 1});
    }
    if (pipe) close(ends[0]);
    EXPECT_EQ(e.kind, trelk::ErrorKind::kDestWrite);
    EXPECT_EQ(e.osError, EIO);
  }
}

} // namespace
