#include <cstdio>
#include <memory>

#include "platform.h"
#include "encoder/encoder.h"

namespace trelk {

void Frequency_CountBlock(const uint8_t* bytes, uint32_t n, FrequencyCounts& table) {
  for (uint32_t i = 0; i < n; ++i) ++table[bytes[i]];
}

Error CountByteFrequencies(const char* name, FrequencyCounts& table) {
  std::unique_ptr<FILE, Platform_CloseStream> source(std::fopen(name, "rb"));
  if (!source) return {ErrorKind::kSourceOpen};
  const int fd = fileno(source.get());
  // A pipe, terminal or device would give the encoding pass other bytes
  // than the count saw (or none at all), so it is refused before a read.
  if (Platform_RegularFileSize(fd) < 0) return {ErrorKind::kSourceNotRegular};
  uint8_t block[kBlockBytes];
  for (;;) {
    const long n = Platform_ReadFull(fd, block, sizeof block);
    if (n < 0) return {ErrorKind::kSourceRead};
    if (n == 0) break;
    Frequency_CountBlock(block, static_cast<uint32_t>(n), table);
  }
  return {};
}

} // namespace trelk
