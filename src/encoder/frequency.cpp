#include "encoder/frequency.h"

#include <cstdio>

#include "common/platform.h"

static uint8_t g_readBuffer[kBlockBytes];

void Frequency_Init() {}

void Frequency_CountBlock(const uint8_t* bytes, uint32_t n, FrequencyCounts& table) {
  for (uint32_t i = 0; i < n; ++i) ++table[bytes[i]];
}

uint16_t CountByteFrequencies(const char* name, FrequencyCounts& table) {
  FILE* source = std::fopen(name, "rb");
  if (!source) return 0;
  int fd = fileno(source);
  for (;;) {
    long n = Platform_ReadFull(fd, g_readBuffer, sizeof g_readBuffer);
    if (n < 0) {
      std::fclose(source);
      return 0;
    }
    if (n == 0) break;
    Frequency_CountBlock(g_readBuffer, static_cast<uint32_t>(n), table);
  }
  std::fclose(source);
  return 1;
}
