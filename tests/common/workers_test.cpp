// SPDX-License-Identifier: MIT
#include "common/workers.h"

#include <atomic>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <vector>

#include "support/test_support.h"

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

// An exception from a task, on a worker or on the calling thread, stops the
// run where a failure would stop it and reaches the caller once every worker
// has ended; nothing after the task is used. Without the catch it left a
// joinable thread behind or a worker's stack: std::terminate.
TEST(Workers, AnExceptionStopsTheRunAndReachesTheCaller) {
  constexpr uint64_t kThrows = 77;
  for (unsigned threads : {1u, 2u, 7u}) {
    for (bool inMake : {true, false}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, thrown by " << (inMake ? "make" : "use"));
      std::vector<uint64_t> seen;
      std::atomic<uint64_t> madePast{0};
      auto run = [&] {
        return Workers_RunOrdered(
            threads, 5,
            [&](uint64_t task, unsigned) {
              if (inMake && task == kThrows) throw std::bad_alloc();
              if (task > kThrows + 5) ++madePast;
              return task < 100000;
            },
            [&](uint64_t task) -> Error {
              if (!inMake && task == kThrows) throw std::length_error("append");
              seen.push_back(task);
              return {};
            });
      };
      if (inMake) {
        EXPECT_THROW((void)run(), std::bad_alloc);
      } else {
        EXPECT_THROW((void)run(), std::length_error);
      }
      ASSERT_EQ(seen.size(), kThrows);
      for (uint64_t i = 0; i < kThrows; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
      // The window bounds what is made past the task that threw.
      EXPECT_EQ(madePast.load(), 0u);
    }
  }
}

// A thread that cannot start for want of memory (the allocation hook stands
// for std::thread's state) is not there: the run goes on with the workers it
// has, or on the calling thread alone, and uses every task in order.
TEST(Workers, ThreadsThatCannotStartAreNotThere) {
  constexpr unsigned kThreads = 6;
  constexpr uint64_t kTasks = 300;
  for (int started : {0, 1, 3}) {
    SCOPED_TRACE(testing::Message() << started << " threads started");
    std::vector<uint64_t> seen;
    std::atomic<unsigned> highestWorker{0};
    Error e;
    {
      trelk_test::AllocationFailures failures(started);
      e = Workers_RunOrdered(
          kThreads, 4,
          [&](uint64_t task, unsigned worker) {
            unsigned high = highestWorker.load();
            while (worker > high && !highestWorker.compare_exchange_weak(high, worker)) {
            }
            return task < kTasks;
          },
          [&](uint64_t task) -> Error {
            seen.push_back(task);
            return {};
          });
    }
    EXPECT_FALSE(e);
    EXPECT_LT(highestWorker.load(), started == 0 ? 1u : static_cast<unsigned>(started));
    ASSERT_EQ(seen.size(), kTasks);
    for (uint64_t i = 0; i < kTasks; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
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
