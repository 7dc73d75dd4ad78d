// Decoding speed of the two decoders side by side, with zlib's inflate of a
// Huffman-only raw deflate stream of the same files as the yardstick. All in
// memory: each file is packed and its table built once, before timing; an
// iteration decodes every chunk of the file (or of every file, for "all")
// into one output area, as `ok dt` does. Rate: decoded bytes a second.
// After the run a table gives each rate in MB/s and the ratios to zlib.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"

using namespace trelk_bench;

namespace {

// One corpus file made ready for every decoder: its chunks and table, its
// deflate stream, and whether each decoder gave the source back.
struct Prepared {
  const CorpusFile* file;
  Packed packed;
  Bytes deflated;
  unsigned dynamicBlocks = 0, fixedBlocks = 0, storedBlocks = 0; // of `deflated`
  std::string portableProblem, threadedProblem, zlibProblem;
};

// Deflates `source` as one raw stream (no zlib header or check value) with
// Huffman coding only, so inflate faces the same kind of work as our decoders.
Bytes DeflateHuffmanOnly(const Bytes& source) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) != Z_OK) {
    std::fprintf(stderr, "deflateInit2 failed\n");
    std::exit(2);
  }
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

// Inflates `deflated` into `out` (which has room for `size` bytes) with a
// stream made by inflateInit2(-15); true when it ends with exactly `size`.
bool Inflate(z_stream& zs, const Bytes& deflated, uint8_t* out, size_t size) {
  inflateReset(&zs);
  zs.next_in = const_cast<Bytef*>(deflated.data());
  zs.avail_in = static_cast<uInt>(deflated.size());
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(size);
  return inflate(&zs, Z_FINISH) == Z_STREAM_END && zs.total_out == size;
}

struct ZStream {
  z_stream zs{};
  ZStream() {
    if (inflateInit2(&zs, -15) != Z_OK) {
      std::fprintf(stderr, "inflateInit2 failed\n");
      std::exit(2);
    }
  }
  ~ZStream() { inflateEnd(&zs); }
};

// Counts the block types of a raw deflate stream. Deflate stores a block
// whenever coding it would not be smaller (already compressed files), and
// inflating a stored block is a copy, so the zlib rate means little there.
// Inflate with Z_BLOCK stops after each block; the next header's 3 bits then
// start in the unused high bits of the last byte taken.
void CountBlocks(Prepared& p) {
  ZStream stream;
  z_stream& zs = stream.zs;
  Bytes out(p.file->bytes.size() + 1);
  zs.next_in = p.deflated.data();
  zs.avail_in = static_cast<uInt>(p.deflated.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  auto count = [&](unsigned header) {
    switch ((header >> 1) & 3) {
      case 0: ++p.storedBlocks; break;
      case 1: ++p.fixedBlocks; break;
      default: ++p.dynamicBlocks; break;
    }
  };
  count(p.deflated[0]); // a raw stream starts with its first block's header
  while (inflate(&zs, Z_BLOCK) == Z_OK) {
    const int type = zs.data_type;
    if (!(type & 128) || (type & 64)) continue; // not at a boundary, or the last block ended
    const unsigned unused = type & 7;
    unsigned header = zs.next_in[0] << unused;
    if (unused) header |= zs.next_in[-1] >> (8 - unused);
    count(header);
  }
}

std::string CheckZlib(const Bytes& deflated, const Bytes& source) {
  ZStream stream;
  Bytes out(source.size() + 1);
  if (!Inflate(stream.zs, deflated, out.data(), source.size())) return "inflate did not end the stream";
  if (!std::equal(source.begin(), source.end(), out.begin())) return "inflated bytes differ";
  return "";
}

uint64_t SourceBytes(const std::vector<const Prepared*>& files) {
  uint64_t n = 0;
  for (const Prepared* p : files) n += p->file->bytes.size();
  return n;
}

// Decodes every chunk of every file of `files` with `decoder`, `state` times.
void DecodeChunks(benchmark::State& state, Decoder decoder, bool threaded,
                  const std::vector<const Prepared*>& files) {
  for (const Prepared* p : files) {
    const std::string& problem = threaded ? p->threadedProblem : p->portableProblem;
    if (!problem.empty()) {
      state.SkipWithError((p->file->name + ": " + problem).c_str());
      return;
    }
  }
  Bytes output(kDecodeOutputArea);
  for (auto _ : state) {
    for (const Prepared* p : files) {
      const uint8_t* table = p->packed.table.data();
      const uint8_t* body = p->packed.body.data();
      for (uint32_t start : p->packed.chunkStart) {
        uint32_t count;
        benchmark::DoNotOptimize(decoder(table, body + start, output.data(), &count));
        benchmark::DoNotOptimize(count);
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SourceBytes(files)));
}

// Inflates the deflate stream of every file of `files`, `state` times.
void InflateFiles(benchmark::State& state, const std::vector<const Prepared*>& files) {
  size_t largest = 0;
  for (const Prepared* p : files) {
    if (!p->zlibProblem.empty()) {
      state.SkipWithError((p->file->name + ": " + p->zlibProblem).c_str());
      return;
    }
    largest = std::max(largest, p->file->bytes.size());
  }
  ZStream stream;
  Bytes output(largest + 1);
  for (auto _ : state) {
    for (const Prepared* p : files) {
      if (!Inflate(stream.zs, p->deflated, output.data(), p->file->bytes.size())) {
        state.SkipWithError("inflate failed while timed");
        break;
      }
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * SourceBytes(files)));
}

void Register(const std::string& what, const std::vector<const Prepared*>& files) {
  // BM_Decode/portable/<what>: CCodec_Decode over every chunk, table built once.
  benchmark::RegisterBenchmark(("BM_Decode/portable/" + what).c_str(), DecodeChunks,
                               CCodec_Decode, false, files);
  // BM_Decode/threaded/<what>: ThreadedDecode over the same chunks and table.
  benchmark::RegisterBenchmark(("BM_Decode/threaded/" + what).c_str(), DecodeChunks,
                               ThreadedDecode, true, files);
  // BM_Decode/zlib/<what>: raw inflate of the same bytes deflated Huffman-only.
  benchmark::RegisterBenchmark(("BM_Decode/zlib/" + what).c_str(), InflateFiles, files);
}

// Bits per source byte of trelk's chunks (header excluded) and of the deflate
// streams, and the deflate block types (dynamic/fixed/stored).
struct Sizes {
  double squishBits = 0, zlibBits = 0;
  unsigned dynamicBlocks = 0, fixedBlocks = 0, storedBlocks = 0;
};

Sizes SizesOf(const std::vector<const Prepared*>& files) {
  Sizes s;
  uint64_t chunkBytes = 0, deflatedBytes = 0;
  for (const Prepared* p : files) {
    for (uint32_t size : p->packed.chunkSize) chunkBytes += size;
    deflatedBytes += p->deflated.size();
    s.dynamicBlocks += p->dynamicBlocks;
    s.fixedBlocks += p->fixedBlocks;
    s.storedBlocks += p->storedBlocks;
  }
  const auto source = static_cast<double>(SourceBytes(files));
  s.squishBits = static_cast<double>(chunkBytes) * 8.0 / source;
  s.zlibBits = static_cast<double>(deflatedBytes) * 8.0 / source;
  return s;
}

void PrintSummary(const SummaryReporter& reporter, const std::vector<std::string>& rows,
                  const std::vector<std::vector<const Prepared*>>& rowFiles) {
  std::printf("\nDecoded MB/s (10^6 bytes a second) and ratios\n");
  std::printf("%-16s %9s %9s %9s %9s %9s %9s %7s %7s %9s\n", "file", "portable", "threaded", "zlib",
              "port/zlib", "thr/zlib", "thr/port", "sq b/B", "zl b/B", "zl d/f/s");
  auto cell = [](double v, const char* format) {
    char text[32];
    if (std::isnan(v))
      std::snprintf(text, sizeof text, "%9s", "broken");
    else if (v < 0)
      std::snprintf(text, sizeof text, "%9s", "-");
    else
      std::snprintf(text, sizeof text, format, v);
    return std::string(text);
  };
  auto ratio = [](double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::nan("");
    return a < 0 || b <= 0 ? -1.0 : a / b;
  };
  bool anyStored = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& row = rows[i];
    const double portable = reporter.MBps("BM_Decode/portable/" + row);
    const double threaded = reporter.MBps("BM_Decode/threaded/" + row);
    const double zlib = reporter.MBps("BM_Decode/zlib/" + row);
    if (portable < 0 && threaded < 0 && zlib < 0) continue;
    const Sizes sizes = SizesOf(rowFiles[i]);
    char blocks[32];
    std::snprintf(blocks, sizeof blocks, "%u/%u/%u", sizes.dynamicBlocks, sizes.fixedBlocks,
                  sizes.storedBlocks);
    anyStored |= sizes.storedBlocks > 0;
    std::printf("%-16s %s %s %s %s %s %s %7.3f %7.3f %9s\n", row.c_str(), cell(portable, "%9.1f").c_str(),
                cell(threaded, "%9.1f").c_str(), cell(zlib, "%9.1f").c_str(),
                cell(ratio(portable, zlib), "%9.3f").c_str(), cell(ratio(threaded, zlib), "%9.3f").c_str(),
                cell(ratio(threaded, portable), "%9.3f").c_str(), sizes.squishBits, sizes.zlibBits, blocks);
  }
  if (anyStored)
    std::printf("Stored deflate blocks (d/f/s: dynamic/fixed/stored) are copied, not decoded:\n"
                "zlib's rate on those files is a copy rate.\n");
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  InitModules();

  const std::vector<CorpusFile> corpus = LoadCorpus();
  // Everything below is made, and checked against the source, before any
  // timing: a decoder that gets a file wrong is reported, not measured.
  std::vector<Prepared> prepared;
  prepared.reserve(corpus.size());
  bool allGood = true;
  for (const CorpusFile& file : corpus) {
    Prepared p;
    p.file = &file;
    p.packed = Pack(file.bytes);
    p.deflated = DeflateHuffmanOnly(file.bytes);
    p.portableProblem = CheckDecoder(CCodec_Decode, p.packed, file.bytes);
    p.threadedProblem = CheckDecoder(ThreadedDecode, p.packed, file.bytes);
    p.zlibProblem = CheckZlib(p.deflated, file.bytes);
    if (p.zlibProblem.empty()) CountBlocks(p);
    for (const auto& [who, problem] : {std::pair{"portable", &p.portableProblem},
                                       std::pair{"threaded", &p.threadedProblem},
                                       std::pair{"zlib", &p.zlibProblem}}) {
      if (problem->empty()) continue;
      std::fprintf(stderr, "%s: %s decoder is wrong: %s\n", file.name.c_str(), who, problem->c_str());
      allGood = false;
    }
    prepared.push_back(std::move(p));
  }

  std::vector<std::string> rows;
  std::vector<std::vector<const Prepared*>> rowFiles;
  std::vector<const Prepared*> all;
  for (const Prepared& p : prepared) {
    all.push_back(&p);
    rows.push_back(p.file->name);
    rowFiles.push_back({&p});
    Register(p.file->name, {&p});
  }
  rows.push_back("all");
  rowFiles.push_back(all);
  Register("all", all);

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintSummary(reporter, rows, rowFiles);
  return allGood ? 0 : 1;
}
