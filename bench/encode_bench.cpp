// Encoding speed: the steps of `ok e` after the file reads, in memory. Each
// iteration counts the source's bytes, builds the tree, walks it into the
// code list (and fits it), then packs the source block by block into chunks,
// as the encoding pass does. Rate: source bytes a second.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "codec/ccodec.h"
#include "encoder/code_list.h"
#include "encoder/encode.h"
#include "encoder/fit_code.h"
#include "encoder/frequency.h"
#include "encoder/huff_tree.h"

using namespace trelk_bench;

namespace {

// Count, tree, list, fit and pack for every file of `files`, `state` times.
void EncodeFiles(benchmark::State& state, const std::vector<const CorpusFile*>& files) {
  std::vector<SymbolCode> list(kSymbolCount);
  Bytes chunk(kPackBufferBytes);
  uint64_t sourceBytes = 0, squishedBytes = 0;
  for (const CorpusFile* file : files) sourceBytes += file->bytes.size();
  for (auto _ : state) {
    squishedBytes = 0;
    for (const CorpusFile* file : files) {
      const Bytes& source = file->bytes;
      FrequencyCounts counts = {};
      Frequency_CountBlock(source.data(), static_cast<uint32_t>(source.size()), counts);
      HuffNode* root = nullptr;
      HuffTree_Create(kSymbolCount, counts, &root);
      const uint16_t count = HuffTree_ToCodeList(root, list.data());
      HuffTree_FitCodeList(counts, list.data(), count);
      size_t at = 0;
      do {
        const auto n = static_cast<uint16_t>(std::min<size_t>(kBlockBytes, source.size() - at));
        uint32_t size = 0;
        HuffTree_EncodeBlock(list.data(), n, kEndSymbol, chunk.data(), size, source.data() + at);
        squishedBytes += size;
        at += n;
      } while (at < source.size());
      benchmark::DoNotOptimize(chunk.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sourceBytes));
  // Chunk bytes per source byte, header excluded: the size the run produced.
  state.counters["bits/byte"] = static_cast<double>(squishedBytes) * 8.0 / static_cast<double>(sourceBytes);
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  InitModules();

  const std::vector<CorpusFile> corpus = LoadCorpus();
  // The chunks this program packs must decode to the source, or the rate
  // below is the rate of a broken encoder.
  bool allGood = true;
  for (const CorpusFile& file : corpus) {
    const std::string problem = CheckDecoder(CCodec_Decode, Pack(file.bytes), file.bytes);
    if (!problem.empty()) {
      std::fprintf(stderr, "%s: packed chunks do not decode to the source: %s\n", file.name.c_str(),
                   problem.c_str());
      allGood = false;
    }
  }
  if (!allGood) return 1;

  std::vector<const CorpusFile*> all;
  for (const CorpusFile& file : corpus) {
    all.push_back(&file);
    // BM_Encode/<file>: count, tree, list and pack of one corpus file.
    benchmark::RegisterBenchmark(("BM_Encode/" + file.name).c_str(), EncodeFiles,
                                 std::vector<const CorpusFile*>{&file});
  }
  // BM_Encode/all: every corpus file in turn, each with its own list.
  benchmark::RegisterBenchmark("BM_Encode/all", EncodeFiles, all);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n%-16s %10s\n", "file", "encode MB/s");
  std::vector<std::string> rows;
  for (const CorpusFile& file : corpus) rows.push_back(file.name);
  rows.push_back("all");
  for (const std::string& row : rows) {
    const double rate = reporter.MBps("BM_Encode/" + row);
    if (rate < 0) continue;
    std::printf("%-16s %10.1f\n", row.c_str(), rate);
  }
  return 0;
}
