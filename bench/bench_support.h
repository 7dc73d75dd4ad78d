// SPDX-License-Identifier: MIT
// What the benchmark's contenders share: the corpus in memory, each file
// made ready once for all of them (trelk's chunks and table, the Huffman-only
// deflate stream, the sizes the comparison reports), and a console reporter
// that keeps each benchmark's rate for the summary printed after the run.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "codec/codec.h"
#include "codec/fast_table.h"
#include "common/format.h"
#include "decoders/decoders.h"
#include "encoder/encoder.h"
#include "squish/squish.h"
#include "trelk/trelk.h"
#include "reference_walk.h"

namespace trelk_bench {

using namespace trelk;

using Bytes = std::vector<uint8_t>;

struct CorpusFile {
  std::string name; // file name only, as it appears in benchmark names
  Bytes bytes;
};

// Every corpus file (README excluded), sorted by name. Ends the program with
// a message when the folder holds none.
std::vector<CorpusFile> LoadCorpus();

// The symbol/code list `ok e` makes for `bytes`: count, then Encoder_FitCode.
void MakeCodeList(const Bytes& bytes, CodeList& list);

// Readable bytes a decoder may need from a chunk's start: the input area of
// trelk's decoders or of the reference walk, whichever is more.
inline constexpr uint32_t kChunkReadArea = std::max(kDecodeInputArea, kReferenceInputArea);

// A source packed as `ok e` packs it, the chunks laid end to end as in the
// squish file, followed by kChunkReadArea zero bytes so that every chunk's
// start has a whole read area behind it.
struct Packed {
  CodeList codes; // with its code index
  std::vector<SymbolCode> list;
  std::vector<uint32_t> chunkStart; // offset of each chunk in `body`
  std::vector<uint32_t> chunkSize;  // its length in bytes
  std::vector<uint32_t> blockSize;  // source bytes it holds
  uint64_t chunkBytes = 0;          // the chunks' bytes, the padding excluded
  Bytes body;
  Bytes table; // kCCodecTableBytes: this source's decode table, a private copy
};

// Packs `source` in blocks of kBlockBytes and builds its decode table. Ends
// the program with a message if a chunk exceeds kChunkMaxBytes.
Packed Pack(const Bytes& source);

// One corpus file as every contender gets it, made before any timing.
struct Source {
  const CorpusFile* file = nullptr;
  Packed packed;
  Bytes deflated;           // one raw deflate stream, Huffman coding only
  unsigned dynamicBlocks = 0, fixedBlocks = 0, storedBlocks = 0; // of `deflated`
  uint64_t headerBytes = 0; // the squish header `ok e` writes for packed.list
  double entropyBits = 0;   // order-0 entropy of the bytes, times their number

  size_t size() const { return file->bytes.size(); }
  // Bytes of the squish file `ok e` writes: header and chunks.
  uint64_t squishBytes() const { return headerBytes + packed.chunkBytes; }
};

Source MakeSource(const CorpusFile& file);

// Deflates `source` as one raw stream (no zlib header or check value) with
// Huffman coding only, so inflate faces the same kind of work as trelk's
// decoders: a static code per block and no matches.
Bytes DeflateHuffmanOnly(const Bytes& source);

// The output room every contender gets for one file: enough for the decoded
// bytes with a whole decoder output area after the last chunk's start, and
// for trelk's chunks or the deflate stream with a whole pack buffer behind.
inline size_t OutputRoom(const Source& s) {
  return std::max<size_t>({s.size(), s.packed.chunkBytes, s.deflated.size()}) + kDecodeOutputArea +
         kPackBufferBytes;
}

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
