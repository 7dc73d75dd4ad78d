// SPDX-License-Identifier: MIT
// Work shared among threads in order: task i is made by any worker, used by
// the calling thread strictly in task order. The parallel encode and decode
// both have this shape: workers pack or decode pieces of a file, the caller
// writes them out in file order, so the output is the one-thread output.
//
// Bounds. At most `window` tasks are made and not yet used, so memory is a
// slot per window entry whatever the file's size; the caller keeps the slots
// (index: task % window). With one thread nothing is started: each task is
// made and used on the calling thread, one after the other, which is the
// reference every parallel run must match.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "trelk/trelk.h"

namespace trelk {

// The processors this process may run on (its affinity mask), at least 1.
unsigned Platform_Processors();

// The size in bytes of the L3 cache the first processor shares with its
// neighbours, as the kernel tells it; 0 when it cannot be told.
size_t Platform_LastCacheBytes();

// `requested`, or every processor for 0, and never more than kMaxThreads.
inline constexpr unsigned kMaxThreads = 1024;
unsigned Platform_Threads(unsigned requested);

// REQUIRES: threads >= 1, window >= 1.
// Calls make(task, worker) for task = 0, 1, 2, ... on `threads` workers
// (worker 0..threads-1; with one thread, on the calling thread) and
// use(task) on the calling thread in task order, once make(task) returned.
// make returns false when `task` is past the last one (it and every later
// task are then not used); use returns an Error, and the first failure stops
// the run: no later task is used, the workers stop after the task in hand,
// and the failure is returned. Every worker has ended when this returns.
// An exception (std::bad_alloc from a task's storage) is a failure too: one
// thrown by make(task) or use(task) stops the run where a failure of
// use(task) would, and is rethrown here once every worker has ended, so the
// caller turns it into its own error as on one thread. A thread the system
// will not start (std::system_error, or std::bad_alloc for its state) is
// not an error: fewer workers make the same tasks, and with none the calling
// thread makes them.
Error Workers_RunOrdered(unsigned threads, unsigned window,
                         const std::function<bool(uint64_t task, unsigned worker)>& make,
                         const std::function<Error(uint64_t task)>& use);

} // namespace trelk
