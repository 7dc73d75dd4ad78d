#include "encoder/fit_code.h"

#include "codec/ccodec.h"

bool HuffTree_CodeListFits(const SymbolCode* list, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i)
    if (list[i].length > kPackerMaxCodeBits) return false;
  return CCodec_PagesNeeded(count, list) <= kCCodecMaxExtraPages;
}

void HuffTree_FitCodeList(const FrequencyCounts& counts, SymbolCode* list, uint16_t count) {
  (void)counts;
  if (HuffTree_CodeListFits(list, count)) return;
  // TODO: build a fitting code.
}
