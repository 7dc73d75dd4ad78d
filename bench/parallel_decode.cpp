// SPDX-License-Identifier: MIT
#include "parallel_decode.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/workers.h"

namespace trelk_bench {

namespace {

// One input of the decode benchmarks: `source` is what a decode must give back, `squish` is its
// encoded form, filled in before any benchmark is registered on it. `name` ends the benchmark
// names, and the summary uses it to find the rows again.
struct Input {
  std::string name;
  Bytes source;
  Bytes squish;
};

// Kept for the whole run: the benchmarks point into them.
std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

// Powers of two below the processor count, then the count itself. With 6 processors 8 is dropped
// and 6 added, giving 1, 2, 4, 6; with 8 the 8 is dropped and put back, so it is not listed twice;
// with 1 the list empties and becomes just 1.
std::vector<unsigned> ThreadCounts() {
  std::vector<unsigned> counts = {1, 2, 4, 8};
  const unsigned all = Platform_Processors();
  while (!counts.empty() && counts.back() >= all) counts.pop_back();
  counts.push_back(all);
  return counts;
}

// Decodes once before the timed loop and compares every byte with the source, so the loop itself
// need only look at the error. The same `out` goes into each pass.
void RunDecode(benchmark::State& state, const Input* input, unsigned threads) {
  Bytes out;
  DecodeOptions options;
  options.decoder = DecoderKind::kFast;
  options.threads = threads;
  if (Error e = Decode(input->squish, out, options); e || out != input->source) {
    state.SkipWithError("the parallel decode is wrong");
    return;
  }
  for (auto _ : state) {
    if (Decode(input->squish, out, options)) {
      state.SkipWithError("failed while timed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts decoded bytes, not squish bytes, so rows of one input compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->source.size()));
}

// Into memory sized beforehand, with one Decoder kept, as a program that
// knows the size from its own container does.
void RunDecodeInto(benchmark::State& state, const Input* input, unsigned threads) {
  Decoder decoder;
  // Exactly the original size, so the comparison below covers the whole room.
  Bytes room(input->source.size());
  size_t written = 0;
  const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = threads};
  if (Error e = decoder.Decode(input->squish, room, written, options); e || room != input->source) {
    state.SkipWithError("the decode into memory is wrong");
    return;
  }
  for (auto _ : state) {
    if (decoder.Decode(input->squish, room, written, options)) {
      state.SkipWithError("failed while timed");
      return;
    }
    benchmark::DoNotOptimize(room.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->source.size()));
}

// Into a sink that only looks at the bytes' first (the pieces' buffers as
// they are confirmed, no copy), with one Decoder kept.
void RunDecodeSink(benchmark::State& state, const Input* input, unsigned threads) {
  Decoder decoder;
  // The sink's lambda captures nothing; its state reaches it through the `user` pointer, which is
  // why `seen` must outlive the decodes.
  struct Seen {
    uint64_t bytes = 0;
    uint64_t firsts = 0;
  } seen;
  const Sink sink{&seen, [](void* user, const uint8_t* bytes, size_t n) {
                    auto& s = *static_cast<Seen*>(user);
                    s.bytes += n;
                    s.firsts += bytes[0];
                    return true;
                  }};
  const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = threads};
  for (auto _ : state) {
    // Only the byte count starts over, since each pass is checked against the source size;
    // `firsts` just runs on as a value that keeps the reads from being optimised away.
    seen.bytes = 0;
    if (decoder.Decode(input->squish, sink, options) || seen.bytes != input->source.size()) {
      state.SkipWithError("the decode into a sink failed");
      return;
    }
    benchmark::DoNotOptimize(seen.firsts);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->source.size()));
}

// The squish bytes fed to one DecodeStream in pieces of `feed` bytes, the
// decoded bytes handed out into a room of 1 MiB that is used again (as a
// program writing them on does).
void RunStream(benchmark::State& state, const Input* input, unsigned threads, size_t feed, bool toSink) {
  DecodeStream stream;
  Bytes room(size_t{1} << 20);
  const DecodeOptions options{.decoder = DecoderKind::kFast, .threads = threads};
  uint64_t out = 0;
  const Sink sink{&out, [](void* user, const uint8_t*, size_t n) {
                    *static_cast<uint64_t*>(user) += n;
                    return true;
                  }};
  for (auto _ : state) {
    // One stream serves all iterations, so it has to be started over before the first piece of
    // each.
    stream.Reset(options);
    out = 0;
    for (size_t at = 0; at < input->squish.size();) {
      const size_t n = std::min(feed, input->squish.size() - at);
      // True only for the piece that reaches the end. A squish of 150000 bytes fed by 65536 goes
      // in as 65536, 65536 and 18928, the third with `last` set.
      const bool last = at + n == input->squish.size();
      // With a sink there is no room to fill up, so a single call per piece is enough.
      if (toSink) {
        if (stream.Decode(std::span<const uint8_t>(input->squish.data() + at, n), last, sink)) {
          state.SkipWithError("the stream decode failed");
          return;
        }
        at += n;
        continue;
      }
      StreamBuffers b;
      b.in = std::span<const uint8_t>(input->squish.data() + at, n);
      // `in` is set once per piece, while `out` and `written` are set afresh for each call. The
      // loop goes on while input is unread, and also after a call that filled the room, since
      // decoded bytes may still be waiting then even though all `n` bytes were read. A room filled
      // exactly at the end costs one more call.
      do {
        b.out = room;
        b.written = 0;
        if (stream.Decode(b, last)) {
          state.SkipWithError("the stream decode failed");
          return;
        }
        out += b.written;
      } while (b.read < n || b.written == room.size());
      at += n;
    }
    // Checked by length and by the stream's own end state.
    if (out != input->source.size() || !stream.Done()) {
      state.SkipWithError("the stream decode lost bytes");
      return;
    }
    benchmark::DoNotOptimize(room.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input->source.size()));
}

} // namespace

void RegisterParallelDecode(const std::vector<CorpusFile>& corpus) {
  std::vector<Input>& inputs = Inputs();
  Input all{"corpus64", {}, {}};
  for (int copy = 0; copy < 64; ++copy)
    for (const CorpusFile& f : corpus) all.source.insert(all.source.end(), f.bytes.begin(), f.bytes.end());
  inputs.push_back(std::move(all));
  if (const char* path = std::getenv("TRELK_BENCH_BIG_FILE")) {
    std::ifstream in(path, std::ios::binary);
    Input big{"big", Bytes(std::istreambuf_iterator<char>(in), {}), {}};
    // A file that cannot be opened and an empty one both end up here; the run goes on without that
    // input.
    if (big.source.empty()) {
      std::fprintf(stderr, "TRELK_BENCH_BIG_FILE: cannot read %s\n", path);
    } else {
      inputs.push_back(std::move(big));
    }
  }
  // The registered benchmarks keep pointers to these elements, so nothing may be added to the
  // vector from here on: growing it could move them.
  for (Input& input : inputs) {
    if (Encode(input.source, input.squish)) {
      std::fprintf(stderr, "%s: not encoded\n", input.name.c_str());
      std::exit(1);
    }
    for (unsigned threads : ThreadCounts()) {
      // PrintParallelSummary builds the same names to look up the rates, so both must change
      // together.
      const std::string name = "BM_ParallelDecode/" + std::to_string(threads) + "/" + input.name;
      benchmark::RegisterBenchmark(name.c_str(), RunDecode, &input, threads)->UseRealTime()->Unit(benchmark::kMillisecond);
      const std::string tail = std::to_string(threads) + "/" + input.name;
      benchmark::RegisterBenchmark(("BM_ParallelDecodeInto/" + tail).c_str(), RunDecodeInto, &input, threads)
          ->UseRealTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("BM_ParallelDecodeSink/" + tail).c_str(), RunDecodeSink, &input, threads)
          ->UseRealTime()->Unit(benchmark::kMillisecond);
      // The feed size appears in KiB in the name: 65536 >> 10 gives 64KiB and 1 << 20 gives
      // 1024KiB, as the summary's rows spell them.
      for (size_t feed : {size_t{64} << 10, size_t{1} << 20})
        for (bool toSink : {false, true})
          benchmark::RegisterBenchmark(((toSink ? "BM_StreamDecodeSink/" : "BM_StreamDecode/") +
                                        std::to_string(feed >> 10) + "KiB/" + tail).c_str(),
                                       RunStream, &input, threads, feed, toSink)
              ->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
}

void PrintParallelSummary(const SummaryReporter& reporter) {
  bool header = false;
  for (const Input& input : Inputs()) {
    // Rows are timed by the wall clock, which their names say.
    for (const char* row : {"BM_ParallelDecode/", "BM_ParallelDecodeInto/", "BM_ParallelDecodeSink/",
                            "BM_StreamDecode/64KiB/", "BM_StreamDecode/1024KiB/", "BM_StreamDecodeSink/64KiB/",
                            "BM_StreamDecodeSink/1024KiB/"}) {
      auto rateOf = [&](unsigned threads) {
        // UseRealTime makes the library add "/real_time" to the name, so the lookup needs it too.
        return reporter.MBps(row + std::to_string(threads) + "/" + input.name + "/real_time");
      };
      const double one = rateOf(1);
      for (unsigned threads : ThreadCounts()) {
        const double rate = rateOf(threads);
        // Skips rows without a rate, such as those filtered out of the run; written this way it
        // skips a NaN as well.
        if (!(rate >= 0)) continue;
        // Printed with the first row that has a rate, so a run without any of these benchmarks
        // prints no empty table.
        if (!header) {
          std::printf("\nparallel decode in memory (MB/s of the original; efficiency: rate / (threads x 1-thread rate))\n"
                      "%-24s %-10s %8s %10s %10s\n", "row", "file", "threads", "MB/s", "efficiency");
          header = true;
        }
        std::printf("%-24s %-10s %8u %10.1f", row, input.name.c_str(), threads, rate);
        // Efficiency needs the 1-thread row. At 500 MB/s on one thread and 1600 on four it is 1600
        // / (4 x 500) = 0.80; without that row a dash ends the line.
        if (one > 0)
          std::printf(" %10.2f\n", rate / (threads * one));
        else
          std::printf(" %10s\n", "-");
      }
    }
  }
}

} // namespace trelk_bench
