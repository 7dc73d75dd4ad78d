#include "shell/settings.h"

uint16_t WriteOutput;
uint16_t TimingMode;
uint16_t UseThreadedDecoder;

void Shell_Init() {
  WriteOutput = 1;
  TimingMode = 0;
  UseThreadedDecoder = 1;
}

std::string SquishName;
