#include "common/workers.h"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace trelk {
namespace {

// Tasks are used in order, each once, whatever the threads and window; a
// failure stops the run at that task.
TEST(Workers, UseInTaskOrderAndStopAtTheFirstFailure) {
  for (unsigned threads : {1u, 2u, 7u}) {
    for (unsigned window : {1u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, window " << window);
      constexpr uint64_t kTasks = 500;
      std::vector<uint64_t> value(window);
      std::vector<uint64_t> seen;
      std::atomic<unsigned> badWorker{0};
      Error e = Workers_RunOrdered(
          threads, window,
          [&](uint64_t task, unsigned worker) {
            if (worker >= threads) ++badWorker;
            if (task >= kTasks) return false;
            value[static_cast<size_t>(task % window)] = task * 3;
            return true;
          },
          [&](uint64_t task) -> Error {
            seen.push_back(value[static_cast<size_t>(task % window)] / 3);
            return {};
          });
      EXPECT_FALSE(e);
      EXPECT_EQ(badWorker.load(), 0u);
      ASSERT_EQ(seen.size(), kTasks);
      for (uint64_t i = 0; i < kTasks; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);

      seen.clear();
      e = Workers_RunOrdered(
          threads, window, [&](uint64_t task, unsigned) { return task < kTasks; },
          [&](uint64_t task) -> Error {
            seen.push_back(task);
            if (task == 123) return {ErrorKind::kDestWrite, task};
            return {};
          });
      EXPECT_EQ(e.kind, ErrorKind::kDestWrite);
      EXPECT_EQ(e.value, 123u);
      EXPECT_EQ(seen.size(), 124u);
    }
  }
}

TEST(Workers, ThreadCount) {
  EXPECT_GE(Platform_Processors(), 1u);
  EXPECT_EQ(Platform_Threads(0), Platform_Processors());
  EXPECT_EQ(Platform_Threads(3), 3u);
  EXPECT_EQ(Platform_Threads(5000), kMaxThreads);
}

} // namespace
} // namespace trelk
