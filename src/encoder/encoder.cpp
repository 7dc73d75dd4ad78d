// The encoder's steps put together for callers that take them in one go:
// counts to a fitted code, and a source in memory to its chunks.
#include "common/platform.h"
#include "encode_internal.h"
#include "encoder/encoder.h"

namespace trelk {

static void Announce(const Callbacks& callbacks, Step step) {
  if (callbacks.step) callbacks.step(callbacks.user, step, -1);
}

Error Encoder_FitCode(const FrequencyCounts& counts, CodeList& list, const Callbacks& callbacks) {
  Announce(callbacks, Step::kTree);
  HuffTree tree;
  if (Error e = HuffTree_Create(kSymbolCount, counts, tree)) return e;
  Announce(callbacks, Step::kList);
  HuffTree_ToCodeList(tree, list);
  return FitCode_Fit(counts, list);
}

Error Encode_PackBuffer(const CodeList& list, std::span<const uint8_t> source, std::vector<uint8_t>& squish,
                        uint64_t& squished, const EncodeOptions&) {
  Platform_Vector<uint8_t> pack(kPackBufferBytes);
  auto append = [&squish](const uint8_t* bytes, uint32_t size) {
    squish.insert(squish.end(), bytes, bytes + size);
    return true;
  };
  for (std::span<const uint8_t> block : Format_Blocks(source))
    if (Error e = Encode_BlockChunks(list, static_cast<uint16_t>(block.size()), block.data(), pack.data(), squished,
                                     append))
      return e;
  return {};
}

} // namespace trelk
