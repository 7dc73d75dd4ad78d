// SPDX-License-Identifier: MIT
// The builds of the hot loops that are chosen at run time, and which one
// runs: the fast decoder (decoders/fast.cpp, decoders/fast_vector.cpp) and
// the packer (encoder/pack.cpp, encoder/pack_vector.cpp) each have a build
// for any machine and faster ones for x86-64 processors that have the
// instructions. The processor is asked once, here, for both; every build of
// a loop gives the same bytes, so the choice changes only the speed.
#pragma once

#include <cstdint>

namespace trelk {

// Each build needs what the one before it needs, and more.
enum class CpuBuild : uint8_t {
  kPlain,  // any machine
  kBmi2,   // x86-64 with BMI1, BMI2 and MOVBE
  kVector, // those and AVX-512 F, BW, VL, VBMI, VBMI2 and CD
};

// The build for the hot loops to run now, and whether a test chose it
// (cpu_features_testing.h). The best build the processor has, unforced,
// takes its vector loops only where they were measured to pay (the decoder
// asks its table); a forced build takes them everywhere, so that tests
// reach them. One relaxed load: a loop may ask once per block.
struct CpuChoice {
  CpuBuild build;
  bool forced;
};
CpuChoice CpuFeatures_Choice();

// The best build this processor runs.
CpuBuild CpuFeatures_Best();

} // namespace trelk
