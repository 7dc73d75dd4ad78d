// What both benchmark programs share: the corpus in memory, the encoder's
// steps run in memory (count, tree, list, fit, pack), a check that decoded
// chunks give the source back, and a console reporter that keeps each
// benchmark's rate for the summary table printed after the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/format.h"
#include "decoders/decoders.h"

namespace trelk_bench {

using Bytes = std::vector<uint8_t>;

struct CorpusFile {
  std::string name; // file name only, as it appears in benchmark names
  Bytes bytes;
};

// Every corpus file (README excluded), sorted by name. Ends the program with
// a message when the folder holds none.
std::vector<CorpusFile> LoadCorpus();

// Start-up of the encoder and codec modules, as the driver does it.
void InitModules();

// The symbol/code list `ok e` makes for `bytes`: count, tree, walk, fit.
// `list` has room for kSymbolCount entries; returns the entry count.
uint16_t MakeCodeList(const Bytes& bytes, SymbolCode* list);

// A source packed as `ok e` packs it, the chunks laid end to end as in the
// squish file, with kDecodeInputArea zero bytes after the last one so that
// every chunk's start has a whole input area behind it.
struct Packed {
  std::vector<SymbolCode> list;
  std::vector<uint32_t> chunkStart; // offset of each chunk in `body`
  std::vector<uint32_t> chunkSize;  // its length in bytes
  std::vector<uint32_t> blockSize;  // source bytes it holds
  Bytes body;
  Bytes table; // kCCodecTableBytes: this source's decode table, a private copy
};

// Packs `source` in blocks of kBlockBytes and builds its decode table. Ends
// the program with a message if a chunk exceeds kChunkMaxBytes.
Packed Pack(const Bytes& source);

// Decodes every chunk of `packed` with `decoder` and compares the bytes, the
// count and the result with the source. Returns "" when all agree, otherwise
// what differed first.
std::string CheckDecoder(Decoder decoder, const Packed& packed, const Bytes& source);

// The console reporter, keeping each benchmark's bytes_per_second (the
// median when repetitions are asked for) and whether it failed.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter();
  void ReportRuns(const std::vector<Run>& reports) override;

  // MB/s (10^6 bytes a second) of the benchmark named `name`; a negative
  // value when it did not run, NaN when it failed.
  double MBps(const std::string& name) const;

 private:
  struct Entry {
    double bytesPerSecond = 0;
    bool median = false;
  };
  std::map<std::string, Entry> rates_;
};

} // namespace trelk_bench
