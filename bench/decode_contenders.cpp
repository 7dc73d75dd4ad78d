// SPDX-License-Identifier: MIT
// The decoding rows. trelk's decoders are timed as the decode run uses them,
// one call per chunk with the table built once, except that each chunk's
// bytes go right after the previous chunk's, so that every row writes the
// whole file into one area as inflate does. zlib's and libdeflate's rows
// inflate the file's one Huffman-only deflate stream into the same kind of
// area; both are told the exact size, as a container that stores it would.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "contenders.h"
#include "common/cpu_features_testing.h"
#include "reference_walk.h"

namespace trelk_bench {

FileStep Failing(std::string why) {
  return [why](uint8_t*, std::string& out) -> int64_t {
    out = why;
    return -1;
  };
}

namespace {

// The file's decode table, built before timing, with the fast decoder's
// table made from it when `fast`; null when either cannot be had.
std::shared_ptr<const DecodeTable> SourceTable(const Source& s, bool fast) {
  auto table = std::make_shared<DecodeTable>();
  const auto& list = s.packed.list;
  if (CCodec_BuildTable(static_cast<uint16_t>(list.size()), kEndSymbol, list.data(), *table)) return nullptr;
  if (fast && CCodec_BuildFastTable(*table)) return nullptr;
  return table;
}

// One of trelk's decoders over every chunk of the file, each call told the
// chunk's likely length as the decode run tells it (the previous chunk's,
// at most the bytes left); each chunk must give its block's bytes and the
// result its packer gave it, or the step fails.
FileStep ChunkSteps(ChunkDecoder decode, const Source& s, bool fast) {
  std::shared_ptr<const DecodeTable> table = SourceTable(s, fast);
  if (!table) return Failing("the decode table cannot be built");
  const Packed& packed = s.packed;
  return [decode, table, &packed](uint8_t* out, std::string& why) -> int64_t {
    const uint8_t* body = packed.body.data();
    int64_t written = 0;
    uint32_t previousLength = 0;
    for (size_t i = 0; i < packed.chunkStart.size(); ++i) {
      uint32_t count = 0;
      const uint32_t left = static_cast<uint32_t>(std::min<uint64_t>(packed.chunkBytes - packed.chunkStart[i], kChunkMaxBytes));
      const uint32_t hint = previousLength == 0 ? (left < kChunkMaxBytes ? left : 0) : std::min(previousLength, left);
      const uint16_t result = decode(*table, body + packed.chunkStart[i], out + written, &count, hint);
      previousLength = packed.chunkSize[i];
      if (result != packed.chunkSize[i] + 1 || count != packed.blockSize[i]) {
        why = "chunk " + std::to_string(i) + ": count " + std::to_string(count) + " result " +
              std::to_string(result) + ", expected count " + std::to_string(packed.blockSize[i]) +
              " result " + std::to_string(packed.chunkSize[i] + 1);
        return -1;
      }
      written += count;
    }
    return written;
  };
}

struct InflateStream {
  z_stream zs{};
  bool ready = inflateInit2(&zs, -15) == Z_OK;
  ~InflateStream() {
    if (ready) inflateEnd(&zs);
  }
};

// One stream for the file, made once; each step starts it over.
FileStep Inflate(const Source& s) {
  auto stream = std::make_shared<InflateStream>();
  if (!stream->ready) return Failing("inflateInit2 failed");
  return [stream, &s](uint8_t* out, std::string& why) -> int64_t {
    z_stream& zs = stream->zs;
    inflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(s.deflated.data());
    zs.avail_in = static_cast<uInt>(s.deflated.size());
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(s.size());
    const int status = inflate(&zs, Z_FINISH);
    if (status != Z_STREAM_END) {
      why = "inflate ended with " + std::to_string(status);
      return -1;
    }
    return static_cast<int64_t>(zs.total_out);
  };
}

FileStep Libdeflate(const Source& s) {
  std::shared_ptr<libdeflate_decompressor> d(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  if (!d) return Failing("libdeflate_alloc_decompressor failed");
  return [d, &s](uint8_t* out, std::string& why) -> int64_t {
    // With no place for the actual size, anything but exactly s.size() bytes fails.
    const libdeflate_result r =
        libdeflate_deflate_decompress(d.get(), s.deflated.data(), s.deflated.size(), out, s.size(), nullptr);
    if (r != LIBDEFLATE_SUCCESS) {
      why = "libdeflate_deflate_decompress gave " + std::to_string(r);
      return -1;
    }
    return static_cast<int64_t>(s.size());
  };
}

std::span<const uint8_t> SourceBytes(const Source& s) { return s.file->bytes; }

uint16_t ReferenceWalkOnTable(const DecodeTable& table, const uint8_t* input, uint8_t* output, uint32_t* count,
                              uint32_t) {
  return ReferenceWalk(table.pages.get(), input, output, count);
}

// The fast decoder in one of its builds: the choice is one relaxed store,
// made before every chunk since the rows are interleaved.
template <CpuBuild B>
uint16_t FastDecodeIn(const DecodeTable& table, const uint8_t* input, uint8_t* output, uint32_t* count,
                      uint32_t previousLength) {
  CpuFeatures_Force(B);
  const uint16_t result = FastDecode(table, input, output, count, previousLength);
  CpuFeatures_UseBest();
  return result;
}

} // namespace

const std::vector<Contender>& DecodeContenders() {
  static const std::vector<Contender> rows = [] {
    std::vector<Contender> list = {
      {"portable", [](const Source& s) { return ChunkSteps(CCodec_Decode, s, false); }, SourceBytes},
      {"threaded", [](const Source& s) { return ChunkSteps(ThreadedDecode, s, false); }, SourceBytes},
      {"fast", [](const Source& s) { return ChunkSteps(FastDecode, s, true); }, SourceBytes},
      {"fast_plain", [](const Source& s) { return ChunkSteps(FastDecodeIn<CpuBuild::kPlain>, s, true); },
       SourceBytes},
      {"reference", [](const Source& s) { return ChunkSteps(ReferenceWalkOnTable, s, false); }, SourceBytes},
      {"zlib", Inflate, SourceBytes},
      {"libdeflate", Libdeflate, SourceBytes},
    };
    // A build the processor lacks would time the best one under its name.
    if (CpuFeatures_Has(CpuBuild::kBmi2))
      list.insert(list.begin() + 4, {"fast_bmi2", [](const Source& s) {
                                        return ChunkSteps(FastDecodeIn<CpuBuild::kBmi2>, s, true);
                                      }, SourceBytes});
    if (CpuFeatures_Has(CpuBuild::kVector))
      list.insert(list.begin() + 5, {"fast_vector", [](const Source& s) {
                                        return ChunkSteps(FastDecodeIn<CpuBuild::kVector>, s, true);
                                      }, SourceBytes});
    for (const Contender& c : Huff0DecodeContenders()) list.push_back(c);
    return list;
  }();
  return rows;
}

} // namespace trelk_bench
