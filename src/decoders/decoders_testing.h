// Test-only hook of the fast decoder: run its build for any x86-64 even on
// a processor that has the BMI2 build's instructions, so that tests reach
// both. Not part of the installed library's headers.
#pragma once

namespace trelk {

// true: every later FastDecode call, on any thread, runs the build for any
// x86-64; false: the build the processor allows, as at start-up.
void FastDecode_UsePlainBuild(bool plain);

} // namespace trelk
