// SPDX-License-Identifier: MIT
#include "parallel_encode.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/workers.h"

namespace trelk_bench {
namespace {

// Measures how encoding speed grows with the thread count, on one large source held in memory.
// Registration must come first: it fills the static state with the source, its one-thread encoding
// and the thread counts. Each row then checks its own output against that encoding before timing,
// and the summary looks up the measured rates by the same row names and thread counts.
constexpr size_t kScalingSourceBytes = 64'000'000;
const char* const kScalingSourceName = "corpus64M";

struct Scaling {
  Bytes source;
  Bytes oneThread;
  std::vector<unsigned> threads;
};

Scaling& State() {
  static Scaling s;
  return s;
}

void RunEncode(benchmark::State& state, unsigned threads) {
  const Scaling& s = State();
  Bytes squish;
  squish.reserve(s.oneThread.size() + kChunkMaxBytes);
  // Checked once, untimed: every thread count writes the one-thread file.
  if (Encode(s.source, squish, {.threads = threads}) || squish != s.oneThread) {
    state.SkipWithError("the squish file differs from the one-thread file");
    return;
  }
  for (auto _ : state) {
    if (Encode(s.source, squish, {.threads = threads})) {
      state.SkipWithError("encode failed while timed");
      return;
    }
    benchmark::DoNotOptimize(squish.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.source.size()));
  state.counters["threads"] = threads;
}

std::string RowName(unsigned threads) {
  return "BM_ParallelEncode/" + std::to_string(threads) + "/" + kScalingSourceName;
}

// As the reporter names the row: wall-clock rows carry /real_time.
std::string ReportedName(unsigned threads) { return RowName(threads) + "/real_time"; }

} // namespace

void RegisterParallelEncode(const std::vector<CorpusFile>& corpus) {
  Scaling& s = State();
  // Only whole passes over the corpus are appended, so the source can exceed the target by less
  // than one pass: a 3,000,000-byte corpus gives 22 passes, 66,000,000 bytes.
  while (s.source.size() < kScalingSourceBytes)
    for (const CorpusFile& f : corpus) s.source.insert(s.source.end(), f.bytes.begin(), f.bytes.end());
  if (Encode(s.source, s.oneThread, {.threads = 1})) std::fprintf(stderr, "BM_ParallelEncode: one-thread encode failed\n");
  const unsigned all = Platform_Threads(0);
  // Keeps the counts ascending and distinct: with 6 processors the list is 1, 2, 4, 6; with 4 it
  // is 1, 2, 4, the second 4 being dropped.
  for (unsigned t : {1u, 2u, 4u, 8u, all})
    if (t <= all && (s.threads.empty() || s.threads.back() < t)) s.threads.push_back(t);
  benchmark::AddCustomContext("trelk_bench/BM_ParallelEncode",
                              std::string(kScalingSourceName) + " bytes=" + std::to_string(s.source.size()) +
                                  " processors=" + std::to_string(all));
  // UseRealTime rates the row by elapsed time, since the calling thread's CPU time would miss work
  // done on other threads; it also adds the suffix ReportedName relies on.
  for (unsigned t : s.threads)
    benchmark::RegisterBenchmark(RowName(t).c_str(), RunEncode, t)->UseRealTime();
}

void PrintParallelEncodeSummary(const SummaryReporter& reporter) {
  const Scaling& s = State();
  const double one = reporter.MBps(ReportedName(1));
  bool header = false;
  for (unsigned t : s.threads) {
    const double rate = reporter.MBps(ReportedName(t));
    if (rate < 0) continue; // filtered out
    if (!header) {
      std::printf("\nParallel encode of %s (%zu bytes), wall-clock MB/s\n%-8s %10s %10s\n", kScalingSourceName,
                  s.source.size(), "threads", "MB/s", "efficiency");
      header = true;
    }
    // Without a one-thread rate, as when that row was filtered out, efficiency shows as "-". Rates
    // of 100 on one thread and 320 on four give 0.80.
    if (one > 0)
      std::printf("%-8u %10.1f %10.2f\n", t, rate, rate / (one * t));
    else
      std::printf("%-8u %10.1f %10s\n", t, rate, "-");
  }
}

} // namespace trelk_bench
