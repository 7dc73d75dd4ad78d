// SPDX-License-Identifier: MIT
#include "common/cpu_features.h"

#include <atomic>

#include "common/cpu_features_testing.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace trelk {

namespace {

#if defined(__x86_64__)
// MOVBE by the processor's own word: clang's feature check does not know it.
bool HaveMovbe() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE) != 0;
}

CpuBuild Probe() {
  __builtin_cpu_init();
  const bool bmi2 = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") && HaveMovbe();
  const bool vector = bmi2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vbmi") &&
                      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("avx512cd");
  return vector ? CpuBuild::kVector : bmi2 ? CpuBuild::kBmi2 : CpuBuild::kPlain;
}
#else
CpuBuild Probe() { return CpuBuild::kPlain; }
#endif

// Asked once, before main: the loops read the choice, never the processor.
const CpuBuild kBest = Probe();

// The choice as one byte: the build, and the forced bit above it.
constexpr uint8_t kForcedBit = 0x80;
uint8_t Encode(CpuChoice c) { return static_cast<uint8_t>(static_cast<uint8_t>(c.build) | (c.forced ? kForcedBit : 0)); }
std::atomic<uint8_t> g_choice{Encode({kBest, false})};

} // namespace

CpuChoice CpuFeatures_Choice() {
  const uint8_t c = g_choice.load(std::memory_order_relaxed);
  return {static_cast<CpuBuild>(c & ~kForcedBit), (c & kForcedBit) != 0};
}

CpuBuild CpuFeatures_Best() { return kBest; }

bool CpuFeatures_Has(CpuBuild build) { return build <= kBest; }

void CpuFeatures_Force(CpuBuild build) {
  g_choice.store(Encode(CpuFeatures_Has(build) ? CpuChoice{build, true} : CpuChoice{kBest, false}),
                 std::memory_order_relaxed);
}

void CpuFeatures_UseBest() { g_choice.store(Encode({kBest, false}), std::memory_order_relaxed); }

} // namespace trelk
