// SPDX-License-Identifier: MIT
// The x86 vector intrinsics, for the builds chosen at run time by cpuid.
// GCC 12's intrinsics start their results from an undefined register, which
// it then reports, at the header's lines, as uninitialized; the warnings are
// silenced for that header alone (clang has no such report).
#pragma once

#if defined(__x86_64__)
#include <cpuid.h>
#if defined(__clang__)
#include <immintrin.h>
#else
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop
#endif
#endif
