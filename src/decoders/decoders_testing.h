// SPDX-License-Identifier: MIT
// Test-only hook of the fast decoder: run one of its builds (for any
// machine, BMI2, AVX-512) on a processor that has a better one, so that
// tests and benchmarks reach each. Not part of the installed library's
// headers.
#pragma once

namespace trelk {

enum class FastBuild { kPlain, kBmi2, kVector };

// Whether this processor runs `build` (kPlain: always).
bool FastDecode_HasBuild(FastBuild build);

// Every later FastDecode call, on any thread, runs `build`; one this
// processor lacks gives the best it has, as FastDecode_UseBestBuild does.
void FastDecode_UseBuild(FastBuild build);

// The build the processor allows, as at start-up.
void FastDecode_UseBestBuild();

FastBuild FastDecode_Build();

} // namespace trelk
