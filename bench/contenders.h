// SPDX-License-Identifier: MIT
// The contenders of the benchmark, as two tables of rows: a name, a
// preparation that runs once per file before any timing, and the timed step
// it hands back, which does one whole file. A new decoder is one row.
//
// Every contender gets the same Source (bench_support.h): trelk's decoders
// the same chunks, zlib and libdeflate the same deflate stream, the encoders
// the same source bytes. The step writes into an output area of
// OutputRoom(source) bytes and returns how many it wrote, so that the
// benchmark can check the whole output against what it must be, once, before
// timing; on a failure it returns -1 and says why.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "bench_support.h"

namespace trelk_bench {

using FileStep = std::function<int64_t(uint8_t* out, std::string& why)>;

struct Contender {
  const char* name;
  // What the contender needs for one file and may make outside the timing:
  // tables, streams, state. `source` outlives the step it returns.
  FileStep (*prepare)(const Source& source);
  // The bytes the step must write for `source`.
  std::span<const uint8_t> (*expected)(const Source& source);
};

// The step of a contender that could not be prepared: it always fails, so
// the check reports `why` and the benchmark is skipped with it.
FileStep Failing(std::string why);

// Decoders: the output is the source's bytes.
//   portable, threaded  trelk's decoders, chunk after chunk, one shared table
//   fast                FastDecode with its own table, when it is built
//   reference           the table walked by a plain loop (reference_walk.h)
//   zlib, libdeflate    inflate of the Huffman-only deflate stream
//   huff0_4x16k, huff0_4x128k  with TRELK_HUFF0_DIR (huff0_contenders.cpp)
const std::vector<Contender>& DecodeContenders();

// Encoders: the output is trelk's chunks (as `ok e` appends them after the
// header), or the same deflate stream as the decoders get.
//   trelk  count, tree, code list and fit, then every block packed
//   zlib   deflate with Z_HUFFMAN_ONLY
//   huff0_1x16k  with TRELK_HUFF0_DIR: huff0's own blocks, not trelk's chunks
const std::vector<Contender>& EncodeContenders();

// huff0's rows, empty in a build without TRELK_HUFF0_DIR.
std::vector<Contender> Huff0DecodeContenders();
std::vector<Contender> Huff0EncodeContenders();

} // namespace trelk_bench
