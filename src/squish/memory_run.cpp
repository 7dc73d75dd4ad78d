// The decode run over chunks held in memory, for the whole-buffer decode.
#include <algorithm>
#include <new>

#include "unsquish_internal.h"

namespace trelk {

Error Unsquish_Buffer(const DecodeTable& table, std::span<const uint8_t> squish, uint64_t start, uint8_t* work,
                      std::vector<uint8_t>& out, const DecodeOptions& options) {
  out.clear();
  if (options.decoder == DecoderKind::kFast && !table.fastReady) return {ErrorKind::kTableMemory};
  auto read = [squish](uint64_t offset, uint8_t* input, size_t max) -> long {
    const size_t n = offset < squish.size() ? std::min<size_t>(max, squish.size() - offset) : 0;
    std::copy_n(squish.data() + offset, n, input);
    return static_cast<long>(n);
  };
  auto write = [&out](const uint8_t* bytes, uint32_t n) {
    try {
      out.insert(out.end(), bytes, bytes + n);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  uint64_t total = 0;
  return Unsquish_Loop(table, options.decoder, 1, work, start, read, write, total);
}

} // namespace trelk
