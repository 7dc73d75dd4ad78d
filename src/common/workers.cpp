// SPDX-License-Identifier: MIT
#include "workers.h"

#include <cstdio>
#include <sched.h>
#include <thread>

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

} // namespace trelk
