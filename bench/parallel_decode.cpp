#include "parallel_decode.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "common/workers.h"

namespace trelk_bench {

namespace {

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

std::vector<unsigned> ThreadCounts() {
  std::vector<unsigned> counts = {1, 2, 4, 8};
  const unsigned all = Platform_Processors();
  while (!counts.empty() && counts.back() >= all) counts.pop_back();
  counts.push_back(all);
  return counts;
}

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
    if (big.source.empty()) {
      std::fprintf(stderr, "TRELK_BENCH_BIG_FILE: cannot read %s\n", path);
    } else {
      inputs.push_back(std::move(big));
    }
  }
  for (Input& input : inputs) {
    if (Encode(input.source, input.squish)) {
      std::fprintf(stderr, "%s: not encoded\n", input.name.c_str());
      std::exit(1);
    }
    for (unsigned threads : ThreadCounts()) {
      const std::string name = "BM_ParallelDecode/" + std::to_string(threads) + "/" + input.name;
      benchmark::RegisterBenchmark(name.c_str(), RunDecode, &input, threads)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
}

void PrintParallelSummary(const SummaryReporter& reporter) {
  bool header = false;
  for (const Input& input : Inputs()) {
    // Rows are timed by the wall clock, which their names say.
    auto rateOf = [&](unsigned threads) {
      return reporter.MBps("BM_ParallelDecode/" + std::to_string(threads) + "/" + input.name + "/real_time");
    };
    const double one = rateOf(1);
    for (unsigned threads : ThreadCounts()) {
      const double rate = rateOf(threads);
      if (!(rate >= 0)) continue;
      if (!header) {
        std::printf("\nparallel decode in memory (MB/s of the original; efficiency: rate / (threads x 1-thread rate))\n"
                    "%-10s %8s %10s %10s\n", "file", "threads", "MB/s", "efficiency");
        header = true;
      }
      std::printf("%-10s %8u %10.1f", input.name.c_str(), threads, rate);
      if (one > 0)
        std::printf(" %10.2f\n", rate / (threads * one));
      else
        std::printf(" %10s\n", "-");
    }
  }
}

} // namespace trelk_bench
