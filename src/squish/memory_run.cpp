// The decode run over chunks held in memory, for the whole-buffer decode:
// the one-thread run, or the parallel run of the fast decoder.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/platform.h"
#include "unsquish_internal.h"
#include "unsquish_parallel.h"

namespace trelk {

namespace {

// The piece sizes a whole-buffer decode picks: many pieces per thread, so no
// thread waits long at the end.
constexpr uint64_t kMinPieceBytes = uint64_t{64} << 10;
constexpr uint64_t kMaxPieceBytes = uint64_t{256} << 10;
constexpr uint64_t kPiecesPerThread = 16;

} // namespace

Error Unsquish_Buffer(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                      std::vector<uint8_t>& out, const DecodeOptions& options, uint32_t pieceBytesAsked) {
  out.clear();
  const DecoderKind decoder = options.decoder;
  if (decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  // The decoder's output area, then the run's one input area (zeroed).
  static_assert(kUnsquishWorkBytes >= size_t{kDecodeOutputArea} + kDecodeInputArea);
  uint8_t* const area = work + kDecodeOutputArea;
  std::memset(area, 0, kDecodeInputArea);

  const uint64_t packed = squish.size() - start;
  const Unsquish_Bytes bytes{.data = squish.data() + start, .held = packed, .end = true};
  struct {
    uint8_t* room;
    std::vector<uint8_t>& out;
    uint8_t* Room() { return room; }
    Error Commit(uint32_t n) { return Append(room, n); }
    Error Append(const uint8_t* from, size_t n) {
      try {
        out.insert(out.end(), from, from + n);
      } catch (const std::bad_alloc&) {
        return {ErrorKind::kDestWrite, 0, ENOMEM};
      }
      return {};
    }
  } sink{work, out};
  uint64_t total = 0;

  const unsigned threads = decoder == DecoderKind::kFast ? Platform_Threads(options.threads) : 1;
  const uint64_t pieceBytes =
      pieceBytesAsked != 0 ? pieceBytesAsked
                           : std::clamp(packed / (kPiecesPerThread * threads), kMinPieceBytes, kMaxPieceBytes);
  // A buffer of a few pieces gains nothing from threads.
  const bool parallel = threads > 1 && (pieceBytesAsked != 0 || packed >= 4 * pieceBytes);
  Unsquish_PieceSet set;
  // Without memory for the pieces the decode takes one thread.
  if (parallel && !set.Make(Unsquish_Window(threads), Unsquish_OutputBytes(pieceBytes), 0)) {
    auto fill = [&bytes, pieceBytes](uint64_t k, Unsquish_Piece& piece) {
      piece.bytes = bytes;
      return k * pieceBytes < bytes.held;
    };
    auto progress = [](uint64_t) {};
    return Unsquish_Parallel(table, threads, pieceBytes, set.pieces, area, start, fill, sink, progress, total);
  }
  struct {
    const Unsquish_Bytes& bytes;
    Error View(uint64_t at, Unsquish_View& v) const { return bytes.View(at, v); }
  } feed{bytes};
  return Unsquish_Serial(table, decoder, 1, area, start, feed, sink, total);
}

} // namespace trelk
