// SPDX-License-Identifier: MIT
// The ordered run on kept threads (this file also runs under
// ThreadSanitizer).
#include "common/pool.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace trelk {
namespace {

// One pool serves many runs: tasks are used in order, each is finished once
// after its use and before its slot is made again, and a failure stops the
// run with every used task finished; the second round starts no thread.
TEST(WorkersPool, OrderedRunsWithAFinishStep) {
  Workers_Pool pool;
  for (int round = 0; round < 3; ++round) {
    const unsigned threadsBefore = pool.Threads();
    for (unsigned threads : {1u, 2u, 7u}) {
      for (unsigned window : {1u, 3u, 9u}) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", " << threads << " threads, window " << window);
        constexpr uint64_t kTasks = 300;
        const uint64_t failAt = round == 1 ? 123 : UINT64_MAX;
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
        const Error e = Workers_RunOrdered(pool, threads, window, make, use, finish);
        EXPECT_EQ(broken.load(), 0u);
        const uint64_t used = failAt == UINT64_MAX ? kTasks : failAt + 1;
        EXPECT_EQ(e.kind, failAt == UINT64_MAX ? ErrorKind::kNone : ErrorKind::kDestWrite);
        ASSERT_EQ(seen.size(), used);
        for (uint64_t i = 0; i < used; ++i) ASSERT_EQ(seen[i], i);
        EXPECT_EQ(finished.load(), used);
      }
    }
    if (round > 0) {
      EXPECT_EQ(pool.Threads(), threadsBefore) << "a kept pool starts no thread";
    }
  }
}

// An exception from use on the calling thread (a vector that cannot grow)
// unwinds through the run once its workers have stopped; nothing after the
// task is used, the window bounds what was made past it, and the pool serves
// the next run.
TEST(WorkersPool, AnExceptionFromUseStopsTheRun) {
  constexpr uint64_t kThrows = 77;
  Workers_Pool pool;
  for (unsigned threads : {1u, 2u, 7u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    std::vector<uint64_t> seen;
    std::atomic<uint64_t> madePast{0};
    auto make = [&](uint64_t task, unsigned) {
      if (task > kThrows + 5) ++madePast;
      return task < 100000;
    };
    auto use = [&](uint64_t task) -> Error {
      if (task == kThrows) throw std::length_error("append");
      seen.push_back(task);
      return {};
    };
    EXPECT_THROW((void)Workers_RunOrdered(pool, threads, 5, make, use), std::length_error);
    ASSERT_EQ(seen.size(), kThrows);
    for (uint64_t i = 0; i < kThrows; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(madePast.load(), 0u);
    auto few = [](uint64_t task, unsigned) { return task < 10; };
    auto none = [](uint64_t) { return Error{}; };
    EXPECT_FALSE(Workers_RunOrdered(pool, threads, 5, few, none));
  }
}

// A thread the system will not start (the allocation hook stands for its
// stack) is not there, and the workers after the first whose storage cannot
// be had are not started: fewer workers make the same tasks, down to the
// calling thread alone, and every task is used in order. The tasks in hand
// never outnumber the spare slots and those the started workers brought.
TEST(WorkersPool, FewerWorkersMakeTheSameTasks) {
  constexpr unsigned kThreads = 6;
  constexpr uint64_t kTasks = 300;
  const struct {
    const char* name;
    int threadsThatStart; // -1: all
    unsigned storages;    // workers whose start succeeds
  } cases[] = {
      {"no thread starts", 0, kThreads},  {"one thread starts", 1, kThreads}, {"three threads start", 3, kThreads},
      {"storage for one", -1, 1},         {"storage for two", -1, 2},         {"storage for all", -1, kThreads},
  };
  for (unsigned spare : {0u, 2u})
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.name << ", " << spare << " spare slots");
    Workers_Pool pool;
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<uint64_t> seen;
    std::atomic<unsigned> inHand{0}, overBound{0}, broken{0};
    unsigned prepared = 0;
    auto start = [&](unsigned worker) -> Error {
      if (std::this_thread::get_id() != caller) ++broken; // storage is taken on the calling thread
      if (worker >= c.storages) return {ErrorKind::kEncodeBuffers};
      ++prepared;
      return {};
    };
    auto make = [&](uint64_t task, unsigned worker) {
      if (worker >= c.storages) ++broken; // a worker without its storage
      if (task >= kTasks) return false;
      if (++inHand > spare + prepared) ++overBound;
      return true;
    };
    auto use = [&](uint64_t task) -> Error {
      --inHand;
      seen.push_back(task);
      return {};
    };
    auto finish = [](uint64_t) {};
    Error e;
    {
      trelk_test::AllocationFailures failures(c.threadsThatStart);
      e = Workers_RunOrdered(pool, kThreads, kThreads + 2, spare, make, use, finish, start);
    }
    EXPECT_FALSE(e);
    EXPECT_EQ(overBound.load(), 0u);
    EXPECT_EQ(broken.load(), 0u);
    ASSERT_EQ(seen.size(), kTasks);
    for (uint64_t i = 0; i < kTasks; ++i) ASSERT_EQ(seen[i], i);
  }
}

// Alone, a failed start is the run's failure.
TEST(WorkersPool, AStartThatFailsAloneFailsTheRun) {
  Workers_Pool pool;
  for (unsigned threads : {1u, 4u}) {
    auto start = [](unsigned) -> Error { return {ErrorKind::kEncodeBuffers, 0, 12}; };
    auto make = [](uint64_t task, unsigned) { return task < 10; };
    auto use = [](uint64_t) { return Error{}; };
    auto finish = [](uint64_t) {};
    const Error e = Workers_RunOrdered(pool, threads, threads + 2, 2, make, use, finish, start);
    EXPECT_EQ(e.kind, ErrorKind::kEncodeBuffers);
    EXPECT_EQ(e.osError, 12);
  }
}

// Calls that keep no pool share the process's: one after the other they
// get the same threads; at the same time, the second gets a pool of its own.
TEST(WorkersPool, LeasesShareTheProcesssPool) {
  Workers_Pool* first;
  {
    Workers_Lease lease;
    first = &lease.pool();
    Workers_Lease other;
    EXPECT_NE(&other.pool(), first);
  }
  Workers_Lease again;
  EXPECT_EQ(&again.pool(), first);
}

// The free functions run on the shared threads: once they are started, a
// parallel encode or decode starts no more.
TEST(WorkersPool, FreeCallsStartNoThreadOnceTheSharedOnesRun) {
  using trelk_test::Bytes;
  const Bytes source = trelk_test::Concat({trelk_test::RepeatedText(9 << 20), trelk_test::RandomBytes(1 << 20, 3)});
  Bytes squish, back;
  ASSERT_FALSE(Encode(source, squish, {.threads = 4}));
  ASSERT_FALSE(Decode(squish, back, {.threads = 4}));
  const uint64_t started = Workers_ThreadsStarted();
  for (int round = 0; round < 3; ++round) {
    ASSERT_FALSE(Encode(source, squish, {.threads = 4}));
    ASSERT_FALSE(Decode(squish, back, {.threads = 4}));
    size_t written = 0;
    ASSERT_FALSE(Decode(squish, std::span<uint8_t>(back), written, {.threads = 4}));
  }
  EXPECT_TRUE(back == source);
  EXPECT_EQ(Workers_ThreadsStarted(), started) << "a free call started threads of its own";
}

} // namespace
} // namespace trelk
