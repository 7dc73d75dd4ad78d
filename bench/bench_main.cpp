// SPDX-License-Identifier: MIT
// trelk_bench: every contender of contenders.h on every corpus file and on
// all of them in turn, in one run. All in memory: each file is read, packed,
// deflated and measured once (bench_support.h), each contender prepared for
// it once, and its output checked against what it must be, before any
// timing. Rates are bytes of the original file a second, for decoders and
// encoders alike. Benchmarks are named BM_Decode/<contender>/<file> and
// BM_Encode/<contender>/<file>, with `all` for the whole corpus; the sizes
// the comparison needs go into the run's context, one key per file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_support.h"
#include "contenders.h"
#include "parallel_decode.h"
#include "parallel_encode.h"

using namespace trelk_bench;

namespace {

// One contender made ready for one file.
struct Job {
  const Source* source;
  FileStep step;
  std::string problem; // empty when the check passed
};

// Runs the step once into a poisoned area and compares what it wrote with
// what it must write.
std::string Check(const Job& job, std::span<const uint8_t> expected) {
  Bytes out(OutputRoom(*job.source), 0xa5);
  std::string why;
  const int64_t n = job.step(out.data(), why);
  if (n < 0) return why;
  if (static_cast<uint64_t>(n) != expected.size())
    return "wrote " + std::to_string(n) + " bytes, expected " + std::to_string(expected.size());
  const auto [at, want] = std::mismatch(out.begin(), out.begin() + n, expected.begin());
  if (at != out.begin() + n)
    return "byte " + std::to_string(at - out.begin()) + " is " + std::to_string(*at) + ", expected " +
           std::to_string(*want);
  return "";
}

// The timed loop: the step of every job in turn, `state` times.
void RunJobs(benchmark::State& state, const std::vector<const Job*>& jobs) {
  size_t room = 0;
  uint64_t sourceBytes = 0;
  for (const Job* job : jobs) {
    if (!job->problem.empty()) {
      state.SkipWithError((job->source->file->name + ": " + job->problem).c_str());
      return;
    }
    room = std::max(room, OutputRoom(*job->source));
    sourceBytes += job->source->size();
  }
  Bytes out(room);
  std::string why;
  for (auto _ : state) {
    for (const Job* job : jobs) {
      const int64_t n = job->step(out.data(), why);
      if (n < 0) {
        state.SkipWithError(("failed while timed: " + why).c_str());
        return;
      }
      benchmark::DoNotOptimize(n);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sourceBytes));
}

struct Group {
  const char* prefix; // BM_Decode or BM_Encode
  const std::vector<Contender>* contenders;
  std::vector<std::vector<Job>> jobs; // [contender][file]
};

std::string Names(const std::vector<Contender>& contenders) {
  std::string names;
  for (const Contender& c : contenders) {
    if (!names.empty()) names += ' ';
    names += c.name;
  }
  return names;
}

// The sizes of one file, as the comparison reads them from the context.
std::string SizesText(const Source& s) {
  char text[256];
  std::snprintf(text, sizeof text,
                "bytes=%zu chunk_bytes=%llu header_bytes=%llu deflate_bytes=%zu entropy_bits=%.1f "
                "deflate_blocks=%u/%u/%u",
                s.size(), static_cast<unsigned long long>(s.packed.chunkBytes),
                static_cast<unsigned long long>(s.headerBytes), s.deflated.size(), s.entropyBits,
                s.dynamicBlocks, s.fixedBlocks, s.storedBlocks);
  return text;
}

void PrintSummary(const SummaryReporter& reporter, const std::vector<Group>& groups,
                  const std::vector<Source>& sources) {
  std::printf("\nMB/s (10^6 bytes of the original a second); bits per byte: trelk's chunks, "
              "the squish file, order-0 entropy, deflate\n%-16s", "file");
  for (const Group& g : groups)
    for (const Contender& c : *g.contenders)
      std::printf(" %10s", (std::string(g.prefix[3] == 'D' ? "" : "e:") + c.name).c_str());
  std::printf(" %6s %6s %6s %6s\n", "chunks", "squish", "H0", "zlib");
  std::vector<std::string> rows;
  for (const Source& s : sources) rows.push_back(s.file->name);
  rows.push_back("all");
  for (const std::string& row : rows) {
    std::vector<double> rates;
    for (const Group& g : groups)
      for (const Contender& c : *g.contenders)
        rates.push_back(reporter.MBps(std::string(g.prefix) + "/" + c.name + "/" + row));
    if (std::all_of(rates.begin(), rates.end(), [](double r) { return r < 0; })) continue; // filtered out
    std::printf("%-16s", row.c_str());
    for (const double rate : rates) {
      if (std::isnan(rate))
        std::printf(" %10s", "broken");
      else if (rate < 0)
        std::printf(" %10s", "-");
      else
        std::printf(" %10.1f", rate);
    }
    double bytes = 0, chunks = 0, squish = 0, entropy = 0, deflate = 0;
    for (const Source& s : sources) {
      if (row != "all" && row != s.file->name) continue;
      bytes += static_cast<double>(s.size());
      chunks += static_cast<double>(s.packed.chunkBytes) * 8;
      squish += static_cast<double>(s.squishBytes()) * 8;
      entropy += s.entropyBits;
      deflate += static_cast<double>(s.deflated.size()) * 8;
    }
    std::printf(" %6.3f %6.3f %6.3f %6.3f\n", chunks / bytes, squish / bytes, entropy / bytes, deflate / bytes);
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  const std::vector<CorpusFile> corpus = LoadCorpus();
  std::vector<Source> sources;
  sources.reserve(corpus.size()); // jobs keep pointers into it
  for (const CorpusFile& file : corpus) {
    sources.push_back(MakeSource(file));
    benchmark::AddCustomContext("trelk_bench/file/" + file.name, SizesText(sources.back()));
  }

  std::vector<Group> groups = {{"BM_Decode", &DecodeContenders(), {}}, {"BM_Encode", &EncodeContenders(), {}}};
  // A contender that gets a file wrong is reported here and its benchmarks
  // fail with the reason, instead of being measured.
  bool allGood = true;
  for (Group& g : groups) {
    benchmark::AddCustomContext(std::string("trelk_bench/") + g.prefix, Names(*g.contenders));
    for (const Contender& c : *g.contenders) {
      std::vector<Job>& jobs = g.jobs.emplace_back();
      for (const Source& s : sources) {
        Job& job = jobs.emplace_back(Job{&s, c.prepare(s), ""});
        job.problem = Check(job, c.expected(s));
        if (job.problem.empty()) continue;
        std::fprintf(stderr, "%s: %s/%s is wrong: %s\n", s.file->name.c_str(), g.prefix, c.name,
                     job.problem.c_str());
        allGood = false;
      }
    }
  }

  // Grouped by file, so a run with a filter on the file name still compares
  // every contender on it.
  for (size_t f = 0; f <= sources.size(); ++f) {
    const bool all = f == sources.size();
    for (const Group& g : groups)
      for (size_t c = 0; c < g.contenders->size(); ++c) {
        std::vector<const Job*> jobs;
        for (size_t i = 0; i < sources.size(); ++i)
          if (all || i == f) jobs.push_back(&g.jobs[c][i]);
        const std::string name = std::string(g.prefix) + "/" + (*g.contenders)[c].name + "/" +
                                 (all ? std::string("all") : sources[f].file->name);
        benchmark::RegisterBenchmark(name.c_str(), RunJobs, jobs);
      }
  }

  RegisterParallelDecode(corpus);
  RegisterParallelEncode(corpus);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintSummary(reporter, groups, sources);
  PrintParallelSummary(reporter);
  PrintParallelEncodeSummary(reporter);
  return allGood ? 0 : 1;
}
