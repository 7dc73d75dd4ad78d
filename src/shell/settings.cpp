#include "settings.h"

uint16_t WriteOutput;
uint16_t TimingMode;
uint16_t UseThreadedDecoder;
uint16_t UseFastDecoder;

void Shell_Init() {
  WriteOutput = 1;
  TimingMode = 0;
  UseThreadedDecoder = 1;
  UseFastDecoder = 0;
}
