// SPDX-License-Identifier: MIT
// The encoding rows. trelk's row runs the steps of `ok e` after the file
// reads, in memory: it counts the bytes, builds the tree, walks it into the
// code list and fits it, then packs every block into chunks laid end to end
// (the header, formatted text, is left out). zlib's row deflates the same
// bytes with Huffman coding only, reusing one stream made beforehand.
#include <zlib.h>

#include <memory>
#include <string>

#include "contenders.h"
#include "common/cpu_features_testing.h"

namespace trelk_bench {
namespace {

FileStep EncodeTrelk(const Source& s) {
  auto list = std::make_shared<CodeList>();
  return [list, &s](uint8_t* out, std::string& why) -> int64_t {
    const Bytes& source = s.file->bytes;
    FrequencyCounts counts = {};
    Frequency_CountBlock(source.data(), static_cast<uint32_t>(source.size()), counts);
    if (Encoder_FitCode(counts, *list)) {
      why = "no memory for the tree or the fit";
      return -1;
    }
    int64_t written = 0;
    for (std::span<const uint8_t> block : Format_Blocks(source)) {
      uint32_t size = 0;
      HuffTree_EncodeBlock(*list, static_cast<uint16_t>(block.size()), kEndSymbol, out + written, size, block.data());
      written += size;
    }
    return written;
  };
}

// The packing alone: HuffTree_EncodeBlock over every block with the code
// list `ok e` makes, made before timing (the part of the encoder that
// grows with the input; the rest is once per file).
FileStep PackTrelk(const Source& s) {
  return [&s](uint8_t* out, std::string&) -> int64_t {
    const Bytes& source = s.file->bytes;
    int64_t written = 0;
    size_t at = 0;
    do {
      const auto n = static_cast<uint16_t>(std::min<size_t>(kBlockBytes, source.size() - at));
      uint32_t size = 0;
      HuffTree_EncodeBlock(s.packed.codes, n, kEndSymbol, out + written, size, source.data() + at);
      written += size;
      at += n;
    } while (at < source.size());
    return written;
  };
}

// A step with the packer's scalar groups only (cpu_features_testing.h), the
// vector packing back on after it: the rows are interleaved.
FileStep Scalar(FileStep step) {
  return [step](uint8_t* out, std::string& why) -> int64_t {
    CpuFeatures_Force(CpuBuild::kPlain);
    const int64_t written = step(out, why);
    CpuFeatures_UseBest();
    return written;
  };
}

struct DeflateStream {
  z_stream zs{};
  bool ready = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_HUFFMAN_ONLY) == Z_OK;
  ~DeflateStream() {
    if (ready) deflateEnd(&zs);
  }
};

FileStep EncodeZlib(const Source& s) {
  auto stream = std::make_shared<DeflateStream>();
  if (!stream->ready) return Failing("deflateInit2 failed");
  const uLong room = deflateBound(&stream->zs, s.size());
  if (room > OutputRoom(s)) return Failing("deflateBound exceeds the output room");
  return [stream, room, &s](uint8_t* out, std::string& why) -> int64_t {
    z_stream& zs = stream->zs;
    deflateReset(&zs);
    zs.next_in = const_cast<Bytef*>(s.file->bytes.data());
    zs.avail_in = static_cast<uInt>(s.size());
    zs.next_out = out;
    zs.avail_out = static_cast<uInt>(room);
    if (deflate(&zs, Z_FINISH) != Z_STREAM_END) {
      why = "deflate did not finish";
      return -1;
    }
    return static_cast<int64_t>(zs.total_out);
  };
}

} // namespace

const std::vector<Contender>& EncodeContenders() {
  static const std::vector<Contender> rows = [] {
    std::vector<Contender> list = {
        {"trelk", EncodeTrelk,
         [](const Source& s) { return std::span<const uint8_t>(s.packed.body.data(), s.packed.chunkBytes); }},
        {"zlib", EncodeZlib, [](const Source& s) { return std::span<const uint8_t>(s.deflated); }},
        {"trelk_pack", PackTrelk,
         [](const Source& s) { return std::span<const uint8_t>(s.packed.body.data(), s.packed.chunkBytes); }},
    };
    // Where the processor has the vector packing, the same two rows with the
    // scalar groups alone.
    if (CpuFeatures_Has(CpuBuild::kVector)) {
      list.push_back({"trelk_scalar", [](const Source& s) { return Scalar(EncodeTrelk(s)); }, list[0].expected});
      list.push_back({"trelk_pack_scalar", [](const Source& s) { return Scalar(PackTrelk(s)); }, list[2].expected});
    }
    for (const Contender& c : Huff0EncodeContenders()) list.push_back(c);
    return list;
  }();
  return rows;
}

} // namespace trelk_bench
