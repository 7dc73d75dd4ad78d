// The decoding rows. trelk's decoders are timed as the decode run uses them,
// one call per chunk with the table built once, except that each chunk's
// bytes go right after the previous chunk's, so that every row writes the
// whole file into one area as inflate does. zlib's and libdeflate's rows
// inflate the file's one Huffman-only deflate stream into the same kind of
// area; both are told the exact size, as a container that stores it would.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "contenders.h"
#include "reference_walk.h"

namespace trelk_bench {

FileStep Failing(std::string why) {
  return [why](uint8_t*, std::string& out) -> int64_t {
    out = why;
    return -1;
  };
}

namespace {

// One of trelk's decoders over every chunk of the file. `table` is whatever
// the decoder reads (a pointer or an owner of one); each chunk must give its
// block's bytes and the result its packer gave it, or the step fails.
template <class Table, class TablePtr>
FileStep ChunkSteps(uint16_t (*decode)(const Table*, const uint8_t*, uint8_t*, uint32_t*),
                    TablePtr table, const Packed& packed) {
  return [decode, table, &packed](uint8_t* out, std::string& why) -> int64_t {
    const uint8_t* body = packed.body.data();
    int64_t written = 0;
    for (size_t i = 0; i < packed.chunkStart.size(); ++i) {
      uint32_t count = 0;
      const uint16_t result = decode(std::to_address(table), body + packed.chunkStart[i], out + written, &count);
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

} // namespace

const std::vector<Contender>& DecodeContenders() {
  static const std::vector<Contender> rows = {
      {"portable", [](const Source& s) { return ChunkSteps(CCodec_Decode, s.packed.table.data(), s.packed); },
       SourceBytes},
      {"threaded", [](const Source& s) { return ChunkSteps(ThreadedDecode, s.packed.table.data(), s.packed); },
       SourceBytes},
      {"fast",
       [](const Source& s) {
         auto table = std::make_shared<FastTable>();
         if (FastTable_Build(s.packed.list.data(), static_cast<uint16_t>(s.packed.list.size()), kEndSymbol, *table))
           return Failing("FastTable_Build refused the list");
         return ChunkSteps(FastDecode, std::shared_ptr<const FastTable>(table), s.packed);
       },
       SourceBytes},
      {"reference", [](const Source& s) { return ChunkSteps(ReferenceWalk, s.packed.table.data(), s.packed); },
       SourceBytes},
      {"zlib", Inflate, SourceBytes},
      {"libdeflate", Libdeflate, SourceBytes},
  };
  return rows;
}

} // namespace trelk_bench
