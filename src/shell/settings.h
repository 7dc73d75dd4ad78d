// The command shell's settings. Only the driver changes them, and only before
// a command's first step; the decode run reads all three.
#pragma once

#include <cstdint>

extern uint16_t WriteOutput;        // 1: decoded data goes to the destination; 0 in timing mode
extern uint16_t TimingMode;         // 1 for `dt`, `Dt` and `ft`
extern uint16_t UseThreadedDecoder; // 1: threaded decoder; 0: portable (`D`, `Dt`) or fast-table (`f`, `ft`)
extern uint16_t UseFastDecoder;     // 1: fast-table decoder (`f`, `ft`); 0 otherwise

// Start-up: WriteOutput = 1, TimingMode = 0, UseThreadedDecoder = 1, UseFastDecoder = 0.
void Shell_Init();
