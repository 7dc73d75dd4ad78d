// The command shell's settings. Only the driver changes them, and only before
// a command's first step; the decode run reads all three, the encoding pass
// reads WriteOutput.
#pragma once

#include <cstdint>

extern uint16_t WriteOutput;        // 1: decoded data goes to the destination; 0 in timing mode
extern uint16_t TimingMode;         // 1 for `dt` and `Dt`
extern uint16_t UseThreadedDecoder; // 1: threaded decoder; 0: portable (`D`, `Dt`)

// Start-up: WriteOutput = 1, TimingMode = 0, UseThreadedDecoder = 1.
void Shell_Init();

#include <string>

// The squish file's name as the command gave it. Only the driver writes it;
// the decode run names the file in its messages. No fixed size: the encode
// command refuses names over 75 characters, the decode commands take any.
extern std::string SquishName;
