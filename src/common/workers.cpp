#include "workers.h"

#include <cstdio>
#include <sched.h>
#include <system_error>

namespace trelk {

unsigned Platform_Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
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
  auto alone = [&]() -> Error {
    for (uint64_t task = 0; make(task, 0); ++task)
      if (Error e = use(task)) return e;
    return {};
  };
  if (threads <= 1) return alone();
  // Shared state, all under `lock`: the next task to hand out, the next to
  // use, which handed-out tasks are made, and where the tasks end.
  std::mutex lock;
  std::condition_variable madeOne; // a task was made, or the end was found
  std::condition_variable usedOne; // a task was used, or the run stops
  uint64_t next = 0, used = 0;
  uint64_t end = UINT64_MAX; // first task past the last
  bool stop = false;
  std::vector<uint8_t> made(window, 0); // by task % window

  auto work = [&](unsigned worker) {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      usedOne.wait(held, [&] { return stop || next >= end || next < used + window; });
      if (stop || next >= end) return;
      const uint64_t task = next++;
      held.unlock();
      const bool real = make(task, worker);
      held.lock();
      if (real) {
        made[task % window] = 1;
      } else if (task < end) {
        end = task;
      }
      madeOne.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  // A thread the system will not give is simply not there: fewer workers
  // make the same tasks, and with none the calling thread makes them.
  for (unsigned w = 0; w < threads; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  if (pool.empty()) return alone();

  Error failed;
  {
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
      madeOne.wait(held, [&] { return used >= end || made[used % window]; });
      if (used >= end) break;
      held.unlock();
      failed = use(used);
      held.lock();
      made[used % window] = 0;
      ++used;
      if (failed) break;
      // One use makes room for one more task, so one waiting worker is
      // enough; waking them all had every worker take the lock after every
      // task, ahead of the calling thread (a third slower with 15).
      usedOne.notify_one();
    }
    stop = true;
    usedOne.notify_all();
  }
  for (std::thread& t : pool) t.join();
  return failed;
}

} // namespace trelk
