// SPDX-License-Identifier: MIT
#include "bench_support.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>


namespace trelk_bench {

// A folder that cannot be opened only sets `error` and yields an empty range, so it ends at the
// no-files exit below.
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
  // Directory iteration has no specified order; sorting keeps the order of benchmarks and summary
  // rows the same between runs.
  std::sort(files.begin(), files.end(),
            [](const CorpusFile& a, const CorpusFile& b) { return a.name < b.name; });
  return files;
}

void MakeCodeList(const Bytes& bytes, CodeList& list) {
  FrequencyCounts counts = {};
  Frequency_CountBlock(bytes.data(), static_cast<uint32_t>(bytes.size()), counts);
  if (Encoder_FitCode(counts, list)) {
    std::fprintf(stderr, "no memory for the tree or the fit\n");
    std::exit(2);
  }
}

// One code is fitted to the whole source first, so every block shares it and a single decode table
// serves all chunks.
Packed Pack(const Bytes& source) {
  Packed packed;
  MakeCodeList(source, packed.codes);
  packed.list.assign(packed.codes.entries, packed.codes.entries + packed.codes.count);
  Bytes chunk(kPackBufferBytes);
  for (std::span<const uint8_t> block : Format_Blocks(source)) {
    const auto n = static_cast<uint16_t>(block.size());
    uint32_t size = 0;
    HuffTree_EncodeBlock(packed.codes, n, kEndSymbol, chunk.data(), size, block.data());
    // The size is known only after encoding, so the block goes into a scratch buffer and is
    // checked before it joins the body.
    if (size > kChunkMaxBytes) {
      std::fprintf(stderr, "chunk of %u bytes exceeds the chunk limit\n", size);
      std::exit(2);
    }
    // The offset is taken before the append: chunks of 100 and 80 bytes start at 0 and 100,
    // leaving the body at 180.
    packed.chunkStart.push_back(static_cast<uint32_t>(packed.body.size()));
    packed.chunkSize.push_back(size);
    packed.blockSize.push_back(n);
    packed.body.insert(packed.body.end(), chunk.begin(), chunk.begin() + size);
  }
  // Must be read before the padding is added, or the zero bytes would count in the reported sizes.
  packed.chunkBytes = packed.body.size();
  packed.body.resize(packed.body.size() + kChunkReadArea, 0);

  // Each source keeps a copy of its own table.
  DecodeTable table;
  if (CCodec_BuildTable(static_cast<uint16_t>(packed.list.size()), kEndSymbol, packed.list.data(), table)) {
    std::fprintf(stderr, "no memory for the decode table\n");
    std::exit(2);
  }
  packed.table.assign(table.pages.get(), table.pages.get() + kCCodecTableBytes);
  return packed;
}

Bytes DeflateHuffmanOnly(const Bytes& source) {
  z_stream zs{};
  // Negative window bits ask zlib for a raw stream; 15 is a 32 KiB window.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) != Z_OK) {
    std::fprintf(stderr, "deflateInit2 failed\n");
    std::exit(2);
  }
  // With deflateBound's room, one Z_FINISH call can take the whole input, so any result but
  // Z_STREAM_END is fatal.
  Bytes out(deflateBound(&zs, source.size()));
  zs.next_in = const_cast<Bytef*>(source.data());
  zs.avail_in = static_cast<uInt>(source.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
    std::fprintf(stderr, "deflate did not finish\n");
    std::exit(2);
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

namespace {

// Counts the block types of a raw deflate stream. Deflate stores a block
// whenever coding it would not be smaller (already compressed files), and
// inflating a stored block is a copy, so an inflate rate means little there.
// Inflate with Z_BLOCK stops after each block; the next header's 3 bits then
// start in the unused high bits of the last byte taken.
void CountBlocks(Source& s) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {
    std::fprintf(stderr, "inflateInit2 failed\n");
    std::exit(2);
  }
  // The spare byte keeps the output from ever filling up, which could stop inflate before it
  // reports the last block boundaries.
  Bytes out(s.size() + 1);
  zs.next_in = s.deflated.data();
  zs.avail_in = static_cast<uInt>(s.deflated.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  auto count = [&](unsigned header) {
    // Bit 0 marks the final block and bits 1 and 2 hold the type: low bits 101 give (5 >> 1) & 3 =
    // 2, a dynamic block.
    switch ((header >> 1) & 3) {
      case 0: ++s.storedBlocks; break;
      case 1: ++s.fixedBlocks; break;
      default: ++s.dynamicBlocks; break;
    }
  };
  count(s.deflated[0]); // a raw stream starts with its first block's header
  while (inflate(&zs, Z_BLOCK) == Z_OK) {
    const int type = zs.data_type;
    if (!(type & 128) || (type & 64)) continue; // not at a boundary, or the last block ended
    const unsigned unused = type & 7;
    // With 2 unused bits, the last byte taken, shifted right by 6, gives header bits 0 and 1, and
    // the next byte supplies bit 2 upwards. With none unused, the header lies wholly in the next
    // byte.
    unsigned header = unsigned{zs.next_in[0]} << unused;
    if (unused) header |= zs.next_in[-1] >> (8 - unused);
    count(header);
  }
  inflateEnd(&zs);
}

// The header is formatted text; its size is whatever the writer prints.
uint64_t HeaderBytes(const std::vector<SymbolCode>& list) {
  return CodeListIO_Format(static_cast<uint16_t>(list.size()), list.data()).size();
}

double EntropyBits(const Bytes& bytes) {
  uint64_t counts[256] = {};
  for (uint8_t b : bytes) ++counts[b];
  const auto n = static_cast<double>(bytes.size());
  double bits = 0;
  // Absent values are skipped because log2(0) would turn the sum into NaN. Two values seen 4 times
  // each add 4 bits apiece, 8 in total.
  for (uint64_t c : counts)
    if (c) bits -= static_cast<double>(c) * std::log2(static_cast<double>(c) / n);
  return bits;
}

} // namespace

Source MakeSource(const CorpusFile& file) {
  Source s;
  // Only the address is kept, so the corpus entry must stay in place while the Source is used. It
  // is set before CountBlocks, which takes its output size from it.
  s.file = &file;
  s.packed = Pack(file.bytes);
  s.deflated = DeflateHuffmanOnly(file.bytes);
  CountBlocks(s);
  s.headerBytes = HeaderBytes(s.packed.list);
  s.entropyBits = EntropyBits(file.bytes);
  return s;
}

SummaryReporter::SummaryReporter()
    : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

void SummaryReporter::ReportRuns(const std::vector<Run>& reports) {
  for (const Run& run : reports) {
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    // The run name carries no aggregate suffix, so single repetitions and their median share one
    // entry.
    Entry& entry = rates_[run.run_name.str()];
    // Once a median is stored, a later single run cannot replace it; until then the newest run
    // wins.
    if (entry.median && !median) continue;
    entry.median = median;
    const auto rate = run.counters.find("bytes_per_second");
    // A failed run, or one without a rate, becomes NaN, which stays NaN through the division in
    // MBps and so remains distinct from the -1 for a name never reported.
    entry.bytesPerSecond = run.error_occurred || rate == run.counters.end()
                               ? std::nan("")
                               : static_cast<double>(rate->second.value);
  }
  // The console still gets every run, including the aggregates skipped above.
  ConsoleReporter::ReportRuns(reports);
}

double SummaryReporter::MBps(const std::string& name) const {
  const auto entry = rates_.find(name);
  return entry == rates_.end() ? -1.0 : entry->second.bytesPerSecond / 1e6;
}

} // namespace trelk_bench
