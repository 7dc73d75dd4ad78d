// SPDX-License-Identifier: MIT
// <regex> for the tests. Built with the sanitizers, g++ 12 warns about the
// regex compiler's own code it inlines from libstdc++ (maybe-uninitialized,
// in std::function's move): the warning is silenced for that header alone,
// not for the code that uses it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#else
#include <regex>
#endif
