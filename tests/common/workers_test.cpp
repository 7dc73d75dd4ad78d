// SPDX-License-Identifier: MIT
#include "common/workers.h"

#include <gtest/gtest.h>

namespace trelk {
namespace {

// Checks how a requested thread count is resolved, with 0 meaning one thread per processor.
TEST(Workers, ThreadCount) {
  EXPECT_GE(Platform_Processors(), 1u);
  EXPECT_EQ(Platform_Threads(0), Platform_Processors());
  EXPECT_EQ(Platform_Threads(3), 3u);
  // A request above the cap is clamped, not refused.
  EXPECT_EQ(Platform_Threads(5000), kMaxThreads);
}

} // namespace
} // namespace trelk
