// SPDX-License-Identifier: MIT
// What a parallel step asks of the machine: the processors the process may
// run on, the threads a call takes for a thread count, and the size of the
// cache the workers share. The threads themselves and the ordered run on them
// are common/pool.h's.
#pragma once

#include <cstddef>

namespace trelk {

// The processors this process may run on (its affinity mask), at least 1.
unsigned Platform_Processors();

// The size in bytes of the L3 cache the first processor shares with its
// neighbours, as the kernel tells it; 0 when it cannot be told.
size_t Platform_LastCacheBytes();

// `requested`, or every processor for 0, and never more than kMaxThreads.
inline constexpr unsigned kMaxThreads = 1024;
unsigned Platform_Threads(unsigned requested);

} // namespace trelk
