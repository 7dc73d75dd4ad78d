// SPDX-License-Identifier: MIT
#include "workers.h"

#include <cstdio>
#include <exception>
#include <new>
#include <sched.h>
#include <system_error>

#include "common/platform.h"

namespace trelk {

unsigned Platform_Processors() {
#if TRELK_HAVE_SCHED_GETAFFINITY
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
#else
  // Without an affinity mask to ask: the processors of the machine.
  const unsigned n = std::thread::hardware_concurrency();
#endif
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

size_t Platform_LastCacheBytes() {
  // The kernel's view of the cache this processor shares with the others;
  // sysconf's L3 size is the whole package's, several such caches on a
  // large machine.
  FILE* f = std::fopen("/sys/devices/system/cpu/cpu0/cache/index3/size", "re");
  if (!f) return 0;
  unsigned long size = 0;
  char unit = 0;
  const int got = std::fscanf(f, "%lu%c", &size, &unit);
  std::fclose(f);
  if (got < 1 || size == 0 || size > (1ul << 30)) return 0;
  if (got == 2 && (unit == 'K' || unit == 'k')) return size << 10;
  if (got == 2 && (unit == 'M' || unit == 'm')) return size << 20;
  return size;
}

unsigned Platform_Threads(unsigned requested) {
  const unsigned n = requested == 0 ? Platform_Processors() : requested;
  return n > kMaxThreads ? kMaxThreads : n;
}

Error Workers_RunOrdered(unsigned threads, unsigned window,
                         const std::function<bool(uint64_t, unsigned)>& make,
                         const std::function<Error(uint64_t)>& use) {
  // On one thread an exception simply unwinds: no thread is there to join.
  auto alone = [&]() -> Error {
    for (uint64_t task = 0; make(task, 0); ++task)
      if (Error e = use(task)) return e;
    return {};
  };
  if (threads <= 1) return alone();
  // Shared state, all under `lock`: the next task to hand out, the next to
  // use, which handed-out tasks are made, where the tasks end, and the
  // first task in order whose make threw, with its exception.
  std::mutex lock;
  std::condition_variable madeOne; // a task was made or threw, or the end was found
  std::condition_variable usedOne; // a task was used, or the run stops
  uint64_t next = 0, used = 0;
  uint64_t end = UINT64_MAX;      // first task past the last
  uint64_t threwAt = UINT64_MAX;  // no task is handed out from here on
  std::exception_ptr thrown;      // what make(threwAt) threw
  bool stop = false;
  std::vector<uint8_t> made(window, 0); // by task % window

  auto work = [&](unsigned worker) {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      usedOne.wait(held, [&] { return stop || next >= end || next >= threwAt || next < used + window; });
      if (stop || next >= end || next >= threwAt) return;
      const uint64_t task = next++;
      held.unlock();
      bool real = false;
      std::exception_ptr threw;
      // An exception must not leave the thread (std::terminate); it is the
      // task's outcome, met by the calling thread in task order.
      try {
        real = make(task, worker);
      } catch (...) {
        threw = std::current_exception();
      }
      held.lock();
      if (threw) {
        if (task < threwAt) {
          threwAt = task;
          thrown = threw;
        }
      } else if (real) {
        made[static_cast<size_t>(task % window)] = 1;
      } else if (task < end) {
        end = task;
      }
      madeOne.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  // A thread that does not start is simply not there (workers.h). The hook
  // stands for the state std::thread allocates, so tests reach this.
  for (unsigned w = 0; w < threads; ++w) {
    try {
      if (!Platform_MayAllocate()) throw std::bad_alloc();
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (pool.empty()) return alone();

  Error failed;
  std::exception_ptr rethrow;
  {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      madeOne.wait(held, [&] { return used >= end || used >= threwAt || made[static_cast<size_t>(used % window)]; });
      if (used >= end) break;
      // Every task before it was used: this is where one thread throws.
      if (used >= threwAt) {
        rethrow = thrown;
        break;
      }
      held.unlock();
      try {
        failed = use(used);
      } catch (...) {
        rethrow = std::current_exception();
      }
      held.lock();
      made[static_cast<size_t>(used % window)] = 0;
      ++used;
      if (failed || rethrow) break;
      // One use makes room for one more task, so one waiting worker is
      // enough; waking them all had every worker take the lock after every
      // task, ahead of the calling thread (a third slower with 15).
      usedOne.notify_one();
    }
    stop = true;
    usedOne.notify_all();
  }
  for (std::thread& t : pool) t.join();
  if (rethrow) std::rethrow_exception(rethrow);
  return failed;
}

} // namespace trelk
