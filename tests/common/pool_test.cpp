// SPDX-License-Identifier: MIT
#include "common/pool.h"

#include <atomic>
#include <gtest/gtest.h>
#include <vector>

namespace trelk {
namespace {

// One pool serves many runs: tasks are used in order, each is finished once
// after its use and before its slot is made again, and a failure stops the
// run with every used task finished (this file also runs under
// ThreadSanitizer).
TEST(WorkersPool, OrderedRunsWithAFinishStep) {
  Workers_Pool pool;
  for (int round = 0; round < 2; ++round)
    for (unsigned threads : {1u, 2u, 7u})
      for (unsigned window : {1u, 3u, 9u}) {
        SCOPED_TRACE(testing::Message() << threads << " threads, window " << window);
        constexpr uint64_t kTasks = 300;
        const uint64_t failAt = round == 0 ? UINT64_MAX : 123;
        // Per slot: 1 made, 2 used, 0 finished (free).
        std::vector<std::atomic<int>> slot(window);
        std::vector<uint64_t> seen;
        std::atomic<uint64_t> finished{0};
        std::atomic<unsigned> broken{0};
        auto make = [&](uint64_t task, unsigned worker) {
          if (worker >= threads) ++broken;
          if (task >= kTasks) return false;
          if (slot[task % window].exchange(1) != 0) ++broken; // its last task not finished
          return true;
        };
        auto use = [&](uint64_t task) -> Error {
          if (slot[task % window].exchange(2) != 1) ++broken;
          seen.push_back(task);
          return task == failAt ? Error{ErrorKind::kDestWrite, task} : Error{};
        };
        auto finish = [&](uint64_t task) {
          if (slot[task % window].exchange(0) != 2) ++broken;
          ++finished;
        };
        const Error e = Workers_RunOrderedOn(pool, threads, window, make, use, finish);
        EXPECT_EQ(broken.load(), 0u);
        const uint64_t used = round == 0 ? kTasks : failAt + 1;
        EXPECT_EQ(e.kind, round == 0 ? ErrorKind::kNone : ErrorKind::kDestWrite);
        ASSERT_EQ(seen.size(), used);
        for (uint64_t i = 0; i < used; ++i) ASSERT_EQ(seen[i], i);
        EXPECT_EQ(finished.load(), used);
      }
}

} // namespace
} // namespace trelk
