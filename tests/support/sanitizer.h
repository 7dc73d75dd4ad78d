// SPDX-License-Identifier: MIT
// Whether this program, and so the trelk binary built with it, runs under a
// sanitizer, for the few tests that cannot: a replaced malloc bypasses the
// sanitizer's allocator, and an address-space limit leaves no room for its
// shadow memory. GCC names its sanitizers by macros, clang by __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRELK_TEST_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define TRELK_TEST_UNDER_SANITIZER 1
#endif
#endif

namespace trelk_test {
#ifdef TRELK_TEST_UNDER_SANITIZER
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
} // namespace trelk_test
