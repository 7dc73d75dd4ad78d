// SPDX-License-Identifier: MIT
// huff0's rows, built only when TRELK_HUFF0_DIR names its sources (a
// benchmark peer, never part of the program or the library):
//   decode huff0_4x16k, huff0_4x128k  HUF_decompress of the file compressed
//                                     with HUF_compress (four streams a
//                                     block) in blocks of 16 or 128 KiB,
//                                     each block with its own table, as its
//                                     container would hold them
//   encode huff0_1x16k                HUF_compress1X of every 16 KiB block,
//                                     histogram and table included
// The compressed blocks are made once per file before timing. A block huff0
// will not compress (result 0) is stored and copied, one of a single value
// (result 1) is a fill: what a container of huff0 blocks does with them.
#include "contenders.h"

#ifdef TRELK_BENCH_HUFF0

#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <utility>

#define HUF_STATIC_LINKING_ONLY
#include "huf.h"

namespace trelk_bench {
namespace {

enum class BlockKind : uint8_t { kHuffman, kStored, kFill };

struct Huff0Blocks {
  Bytes data;                  // the blocks end to end
  std::vector<uint32_t> start; // of each block in `data`
  std::vector<uint32_t> size;  // its compressed bytes
  std::vector<uint32_t> original;
  std::vector<BlockKind> kind;
};

// One block, as the timed steps compress it too.
size_t CompressBlock(bool fourStreams, uint8_t* dst, const uint8_t* src, size_t n, BlockKind& kind) {
  const size_t capacity = HUF_compressBound(n);
  const size_t r = fourStreams ? HUF_compress(dst, capacity, src, n)
                               : HUF_compress1X(dst, capacity, src, n, 255, HUF_TABLELOG_DEFAULT);
  if (HUF_isError(r) || r == 0 || n == 0) {
    kind = BlockKind::kStored;
    std::memcpy(dst, src, n);
    return n;
  }
  if (r == 1) {
    kind = BlockKind::kFill;
    dst[0] = src[0];
    return 1;
  }
  kind = BlockKind::kHuffman;
  return r;
}

// Made once per (file, block size, streams) and kept for the run; checked by
// a decode, so that a row cannot time a compressor that lost bytes.
const Huff0Blocks* Compressed(const Source& s, size_t blockBytes, bool fourStreams, std::string& why) {
  static std::map<std::tuple<const Source*, size_t, bool>, std::unique_ptr<Huff0Blocks>> made;
  auto& slot = made[{&s, blockBytes, fourStreams}];
  if (slot) return slot.get();
  auto blocks = std::make_unique<Huff0Blocks>();
  const Bytes& source = s.file->bytes;
  for (size_t at = 0; at < source.size(); at += blockBytes) {
    const size_t n = std::min(blockBytes, source.size() - at);
    const size_t was = blocks->data.size();
    blocks->data.resize(was + HUF_compressBound(n) + n);
    BlockKind kind;
    const size_t size = CompressBlock(fourStreams, blocks->data.data() + was, source.data() + at, n, kind);
    blocks->data.resize(was + size);
    blocks->start.push_back(static_cast<uint32_t>(was));
    blocks->size.push_back(static_cast<uint32_t>(size));
    blocks->original.push_back(static_cast<uint32_t>(n));
    blocks->kind.push_back(kind);
    if (kind == BlockKind::kHuffman) {
      Bytes back(n);
      HUF_CREATE_STATIC_DTABLEX2(table, HUF_TABLELOG_MAX);
      const uint8_t* packed = blocks->data.data() + was;
      const size_t r = fourStreams ? HUF_decompress(back.data(), n, packed, size)
                                   : HUF_decompress1X_DCtx(table, back.data(), n, packed, size);
      if (HUF_isError(r) || r != n || std::memcmp(back.data(), source.data() + at, n) != 0) {
        why = "huff0 does not give block " + std::to_string(at / blockBytes) + " back";
        return nullptr;
      }
    }
  }
  slot = std::move(blocks);
  return slot.get();
}

FileStep Decode(const Source& s, size_t blockBytes) {
  std::string failure;
  const Huff0Blocks* blocks = Compressed(s, blockBytes, true, failure);
  if (!blocks) return Failing(failure);
  return [blocks](uint8_t* out, std::string& why) -> int64_t {
    int64_t written = 0;
    for (size_t i = 0; i < blocks->start.size(); ++i) {
      const uint8_t* in = blocks->data.data() + blocks->start[i];
      const uint32_t n = blocks->original[i];
      switch (blocks->kind[i]) {
        case BlockKind::kStored: std::memcpy(out + written, in, n); break;
        case BlockKind::kFill: std::memset(out + written, in[0], n); break;
        case BlockKind::kHuffman: {
          const size_t r = HUF_decompress(out + written, n, in, blocks->size[i]);
          if (HUF_isError(r) || r != n) {
            why = "HUF_decompress failed on block " + std::to_string(i);
            return -1;
          }
          break;
        }
      }
      written += n;
    }
    return written;
  };
}

FileStep Encode1XSteps(const Source& s) {
  return [&s](uint8_t* out, std::string&) -> int64_t {
    const Bytes& source = s.file->bytes;
    int64_t written = 0;
    for (size_t at = 0; at < source.size(); at += kBlockBytes) {
      const size_t n = std::min<size_t>(kBlockBytes, source.size() - at);
      BlockKind kind;
      written += static_cast<int64_t>(CompressBlock(false, out + written, source.data() + at, n, kind));
    }
    return written;
  };
}

// The encoder's row is prepared first (Encode1X makes the blocks it is
// checked against), so a failure here is reported already.
FileStep Encode1X(const Source& s) {
  std::string why;
  if (!Compressed(s, kBlockBytes, false, why)) return Failing(why);
  return Encode1XSteps(s);
}

std::span<const uint8_t> Encoded1X(const Source& s) {
  std::string why;
  const Huff0Blocks* blocks = Compressed(s, kBlockBytes, false, why);
  if (!blocks) return {};
  return blocks->data;
}

std::span<const uint8_t> SourceBytes(const Source& s) { return s.file->bytes; }

} // namespace

std::vector<Contender> Huff0DecodeContenders() {
  return {{"huff0_4x16k", [](const Source& s) { return Decode(s, 16 * 1024); }, SourceBytes},
          {"huff0_4x128k", [](const Source& s) { return Decode(s, 128 * 1024); }, SourceBytes}};
}

std::vector<Contender> Huff0EncodeContenders() { return {{"huff0_1x16k", Encode1X, Encoded1X}}; }

} // namespace trelk_bench

#else

namespace trelk_bench {
std::vector<Contender> Huff0DecodeContenders() { return {}; }
std::vector<Contender> Huff0EncodeContenders() { return {}; }
} // namespace trelk_bench

#endif
