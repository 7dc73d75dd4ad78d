// SPDX-License-Identifier: MIT
// The trelk program with the library's allocation hook set from the
// environment: TRELK_TEST_ALLOCATIONS=n lets the first n allocations of the
// library succeed and fails every one after (platform_testing.h). End-to-end
// tests run it to reach the endings of a run out of memory (statuses 26, 47,
// 48, 49 and 88), which no real machine gives on cue.
//
// The program's own main() is compiled here under another name, so this is
// the program exactly, whatever its start-up does, plus the hook.
#include <cstdlib>

#include "common/platform_testing.h"

#define main TrelkProgramMain
#include "shell/main.cpp"
#undef main

int main(int argc, char** argv) {
  if (const char* allocations = std::getenv("TRELK_TEST_ALLOCATIONS"))
    trelk::Platform_FailAllocationsAfter(std::atoi(allocations));
  return TrelkProgramMain(argc, argv);
}
