// The whole-buffer decode: the steps of a decode command, with memory in
// place of the squish and destination files.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include "platform.h"
#include "unsquish_internal.h"
#include "unsquish_parallel.h"
#include "codec/codec.h"
#include "squish/squish.h"
#include "trelk/trelk.h"

namespace trelk {

// A CodeList lives in a Platform_Allocate block, released without a destructor call.
static_assert(std::is_trivially_destructible_v<CodeList>);

namespace {

// The most output a parallel piece keeps, and the piece sizes a whole-buffer
// decode picks: many pieces per thread, so no thread waits long at the end.
constexpr size_t kPieceOutputCap = size_t{4} << 20;
constexpr uint64_t kMinPieceBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxPieceBytes = uint64_t{256} << 10;
constexpr uint64_t kPiecesPerThread = 16;

} // namespace

Error Decode(std::span<const uint8_t> squish, std::vector<uint8_t>& out, const DecodeOptions& options) {
  return Unsquish_Buffer(squish, out, options.decoder, options.threads, 0);
}

Error Unsquish_Buffer(std::span<const uint8_t> squish, std::vector<uint8_t>& out, DecoderKind decoder,
                      unsigned threadsAsked, uint32_t pieceBytesAsked) {
  out.clear();
  void* listBlock = Platform_Allocate(sizeof(CodeList));
  if (!listBlock) return {ErrorKind::kWorkBuffer};
  std::unique_ptr<CodeList, Platform_ReleaseBlock> list(new (listBlock) CodeList);
  // The header is text read with the formatted-input rules of the file
  // reader, so it is read through a stream over the bytes.
  if (squish.empty()) return {ErrorKind::kHeaderRead};
  std::unique_ptr<FILE, Platform_CloseStream> stream(
      fmemopen(const_cast<uint8_t*>(squish.data()), squish.size(), "rb"));
  if (!stream) return {ErrorKind::kWorkBuffer};
  if (Error e = HuffTree_ReadCodeList(stream.get(), *list)) return e;
  const long start = std::ftell(stream.get());
  if (start < 0) return {ErrorKind::kHeaderRead};
  stream.reset();

  DecodeTable table;
  if (Error e = CCodec_BuildTable(list->count, kEndSymbol, list->entries, table)) return e;
  if (decoder == DecoderKind::kFast)
    if (Error e = CCodec_BuildFastTable(table)) return e;
  // The decoder's output area, then the run's one input area (zeroed).
  std::unique_ptr<uint8_t, Platform_ReleaseBlock> work(
      static_cast<uint8_t*>(Platform_Allocate(size_t{kDecodeOutputArea} + kDecodeInputArea)));
  if (!work) return {ErrorKind::kWorkBuffer};
  uint8_t* const area = work.get() + kDecodeOutputArea;
  std::memset(area, 0, kDecodeInputArea);

  const uint64_t packed = squish.size() - static_cast<size_t>(start);
  const Unsquish_Bytes bytes{.data = squish.data() + start, .held = packed, .end = true};
  struct {
    uint8_t* room;
    std::vector<uint8_t>& out;
    uint8_t* Room() { return room; }
    bool Commit(uint32_t n) { return Append(room, n); }
    bool Append(const uint8_t* from, size_t n) {
      try {
        out.insert(out.end(), from, from + n);
      } catch (const std::bad_alloc&) {
        return false;
      }
      return true;
    }
  } sink{work.get(), out};
  uint64_t total = 0;

  const unsigned threads = decoder == DecoderKind::kFast ? Platform_Threads(threadsAsked) : 1;
  const uint64_t pieceBytes =
      pieceBytesAsked != 0 ? pieceBytesAsked
                           : std::clamp(packed / (kPiecesPerThread * threads), kMinPieceBytes, kMaxPieceBytes);
  // A buffer of a few pieces gains nothing from threads.
  const bool parallel = threads > 1 && (pieceBytesAsked != 0 || packed >= 4 * pieceBytes);
  Unsquish_PieceSet set;
  // Without memory for the pieces the decode takes one thread.
  if (parallel && !set.Make(Unsquish_Window(threads), Unsquish_OutputBytes(pieceBytes, kPieceOutputCap), 0)) {
    auto fill = [&bytes, pieceBytes](uint64_t k, Unsquish_Piece& piece) {
      piece.bytes = bytes;
      return k * pieceBytes < bytes.held;
    };
    auto progress = [](uint64_t) {};
    return Unsquish_Parallel(table, threads, pieceBytes, set.pieces, area, static_cast<uint64_t>(start), fill, sink,
                             progress, total);
  }
  struct {
    const Unsquish_Bytes& bytes;
    Error View(uint64_t at, Unsquish_View& v) const { return bytes.View(at, v); }
  } feed{bytes};
  return Unsquish_Serial(table, decoder, 1, area, static_cast<uint64_t>(start), feed, sink, total);
}

} // namespace trelk
