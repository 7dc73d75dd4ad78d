#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec/ccodec.h"
#include "encoder/code_list.h"
#include "encoder/encode.h"
#include "encoder/fit_code.h"
#include "encoder/frequency.h"
#include "encoder/huff_tree.h"

namespace trelk_bench {

std::vector<CorpusFile> LoadCorpus() {
  std::vector<CorpusFile> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(TRELK_CORPUS_DIR, error)) {
    if (!entry.is_regular_file() || entry.path().filename() == "README.md") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    CorpusFile file{entry.path().filename().string(),
                    Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
    if (!in.eof() && in.fail()) {
      std::fprintf(stderr, "cannot read %s\n", entry.path().c_str());
      std::exit(2);
    }
    files.push_back(std::move(file));
  }
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files in %s (set TRELK_CORPUS_DIR)\n", TRELK_CORPUS_DIR);
    std::exit(2);
  }
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

void InitModules() {
  CCodec_Init();
  Frequency_Init();
  HuffTree_Init();
}

uint16_t MakeCodeList(const Bytes& bytes, SymbolCode* list) {
  FrequencyCounts counts = {};
  Frequency_CountBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), counts);
  HuffNode* root = nullptr;
  if (!HuffTree_Create(kSymbolCount, counts, &root)) {
    std::fprintf(stderr, "no memory for the tree\n");
    std::exit(2);
  }
  const uint16_t count = HuffTree_ToCodeList(root, list);
  HuffTree_FitCodeList(counts, list, count);
  return count;
}

Packed Pack(const Bytes& source) {
  Packed packed;
  packed.list.resize(kSymbolCount);
  packed.list.resize(MakeCodeList(source, packed.list.data()));
  Bytes chunk(kPackBufferBytes);
  size_t at = 0;
  do {
    const auto n = static_cast<uint16_t>(std::min<size_t>(kBlockBytes, source.size() - at));
    uint32_t size = 0;
    HuffTree_EncodeBlock(packed.list.data(), n, kEndSymbol, chunk.data(), size, source.data() + at);
    if (size > kChunkMaxBytes) {
      std::fprintf(stderr, "chunk of %u bytes exceeds the chunk limit\n", size);
      std::exit(2);
    }
    packed.chunkStart.push_back(static_cast<uint32_t>(packed.body.size()));
    packed.chunkSize.push_back(size);
    packed.blockSize.push_back(n);
    packed.body.insert(packed.body.end(), chunk.begin(), chunk.begin() + size);
    at += n;
  } while (at < source.size());
  packed.body.resize(packed.body.size() + kDecodeInputArea, 0);

  // The builder's storage is shared by every build in the process, so each
  // source keeps a copy of its own table.
  uint8_t* table = nullptr;
  if (!CCodec_BuildTable(static_cast<uint16_t>(packed.list.size()), kEndSymbol, packed.list.data(),
                         &table)) {
    std::fprintf(stderr, "no memory for the decode table\n");
    std::exit(2);
  }
  packed.table.assign(table, table + kCCodecTableBytes);
  return packed;
}

std::string CheckDecoder(Decoder decoder, const Packed& packed, const Bytes& source) {
  Bytes output(kDecodeOutputArea);
  size_t at = 0;
  char what[160];
  for (size_t i = 0; i < packed.chunkStart.size(); ++i) {
    uint32_t count = 0;
    const uint16_t result =
        decoder(packed.table.data(), packed.body.data() + packed.chunkStart[i], output.data(), &count);
    if (count != packed.blockSize[i] || result != packed.chunkSize[i] + 1) {
      std::snprintf(what, sizeof what, "chunk %zu: count %u result %u, expected count %u result %u", i,
                    count, result, packed.blockSize[i], packed.chunkSize[i] + 1);
      return what;
    }
    const auto* expected = source.data() + at;
    const auto mismatch = std::mismatch(output.begin(), output.begin() + count, expected);
    if (mismatch.first != output.begin() + count) {
      std::snprintf(what, sizeof what, "chunk %zu: byte %zu decoded as %u, source has %u", i,
                    at + static_cast<size_t>(mismatch.first - output.begin()), *mismatch.first,
                    *mismatch.second);
      return what;
    }
    at += count;
  }
  return "";
}

SummaryReporter::SummaryReporter()
    : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void SummaryReporter::ReportRuns(const std::vector<Run>& reports) {
  for (const Run& run : reports) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    Entry& entry = rates_[run.run_name.str()];
    if (entry.median && !median) continue;
    entry.median = median;
    const auto rate = run.counters.find("bytes_per_second");
    entry.bytesPerSecond = run.error_occurred || rate == run.counters.end()
                               ? std::nan("")
                               : static_cast<double>(rate->second.value);
  }
  ConsoleReporter::ReportRuns(reports);
}

double SummaryReporter::MBps(const std::string& name) const {
  const auto entry = rates_.find(name);
  return entry == rates_.end() ? -1.0 : entry->second.bytesPerSecond / 1e6;
}

} // namespace trelk_bench
