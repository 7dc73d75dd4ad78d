// SPDX-License-Identifier: MIT
// Test-only switch of the builds chosen at run time (cpu_features.h): run
// the decoder and the packer in one build on a processor that has a better
// one, so that tests and benchmarks reach each. Not part of the installed
// library's headers.
#pragma once

#include "common/cpu_features.h"

namespace trelk {

// Whether this processor runs `build` (kPlain: always).
bool CpuFeatures_Has(CpuBuild build);

// Every later decode and pack, on any thread, runs `build`, its vector loops
// (kVector) on every input; a build this processor lacks gives the best it
// has, unforced, as CpuFeatures_UseBest does.
void CpuFeatures_Force(CpuBuild build);

// The best build again, as at start-up.
void CpuFeatures_UseBest();

} // namespace trelk
