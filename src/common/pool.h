// SPDX-License-Identifier: MIT
// Worker threads kept from one parallel run to the next, and the ordered
// run on them. A context that runs many parallel decodes (a Decoder, a
// DecodeStream) owns a pool, so that after its first run it starts no thread
// and takes no memory; the threads end with the pool.
//
// The ordered run has the shape of Workers_RunOrdered (common/workers.h) and
// one more step: make(task) on any worker, use(task) on the calling thread in
// task order, then finish(task), on the worker that next uses the task's
// slot (task % window). The decode into the caller's memory confirms a
// piece's chunks in use() and copies them into place in finish(), so the
// calling thread copies only the last few pieces.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "common/workers.h"
#include "trelk/trelk.h"

namespace trelk {

class Workers_Pool {
public:
  Workers_Pool() = default;
  Workers_Pool(const Workers_Pool&) = delete;
  Workers_Pool& operator=(const Workers_Pool&) = delete;
  // Ends every thread and waits for it. REQUIRES: no run in progress.
  ~Workers_Pool();

  // Starts body(ctx, worker) on `count` workers (worker 0..n-1), with the
  // threads kept from earlier runs and, when there are fewer, new ones;
  // returns n, the workers started, fewer than `count` when the system gives
  // no more threads (0: none). REQUIRES: the last Start was waited for.
  unsigned Start(unsigned count, void (*body)(void* ctx, unsigned worker), void* ctx);
  // Waits until every worker started returned from body.
  void Wait();

private:
  void Loop(unsigned index);

  std::mutex lock_;
  std::condition_variable wake_; // a run starts, or the pool ends
  std::condition_variable idle_; // the last worker of a run returned
  std::vector<std::thread> threads_;
  uint64_t generation_ = 0; // runs started
  unsigned active_ = 0;     // workers of the current run
  unsigned running_ = 0;    // of them, still in body
  void (*body_)(void*, unsigned) = nullptr;
  void* ctx_ = nullptr;
  bool quit_ = false;
};

// Slots of an ordered run at most: a window of pieces for every thread.
inline constexpr unsigned kMaxWindow = kMaxThreads + 2;

// REQUIRES: threads >= 1, 1 <= window <= kMaxWindow.
// As Workers_RunOrdered on the pool's threads, with finish(task) run after
// use(task) and before its slot holds another task: by the worker that makes
// task + window in the slot, before it makes it, so that a slot comes free
// for the next task as soon as it is used, with no hand-over of its own; the
// finish steps still owed when the run ends (the last window of tasks, the
// failing one's) run on the calling thread, after every worker has stopped.
// Every finish has run when this returns. make(task, worker) -> bool,
// use(task) -> Error, finish(task) -> void. Takes no memory of its own.
// REQUIRES: make, use and finish do not throw (the decode's take their
// storage beforehand): an exception on a worker would end the process.
template <typename Make, typename Use, typename Finish>
Error Workers_RunOrderedOn(Workers_Pool& pool, unsigned threads, unsigned window, Make& make, Use& use,
                           Finish& finish) {
  auto alone = [&]() -> Error {
    for (uint64_t task = 0; make(task, 0u); ++task) {
      const Error e = use(task);
      finish(task);
      if (e) return e;
    }
    return {};
  };
  if (threads <= 1) return alone();

  // Shared state, all under `lock`.
  static constexpr uint64_t kNone = UINT64_MAX;
  struct Run {
    Make& make;
    Finish& finish;
    unsigned window;
    std::mutex lock;
    std::condition_variable wake;   // workers: a slot came free, or the run stops
    std::condition_variable caller; // a task was made, or the end was found
    uint64_t next = 0;              // next task to make
    uint64_t used = 0;              // tasks used
    uint64_t end = UINT64_MAX;
    bool stop = false;
    uint8_t made[kMaxWindow];
    uint64_t owed[kMaxWindow]; // the used task whose finish the slot still owes, else kNone
  } run{make, finish, window, {}, {}, {}, 0, 0, UINT64_MAX, false, {}, {}};
  for (unsigned i = 0; i < window; ++i) run.owed[i] = kNone;

  auto body = [](void* ctx, unsigned worker) {
    Run& r = *static_cast<Run*>(ctx);
    std::unique_lock<std::mutex> held(r.lock);
    for (;;) {
      // Task `next` may go into its slot once the task before it there is
      // used: fewer than a window of tasks are then made and not used.
      r.wake.wait(held, [&] { return r.stop || (r.next < r.end && r.next < r.used + r.window); });
      if (r.stop) return;
      const uint64_t task = r.next++;
      const unsigned slot = static_cast<unsigned>(task % r.window);
      const uint64_t owed = r.owed[slot];
      r.owed[slot] = kNone;
      held.unlock();
      if (owed != kNone) r.finish(owed);
      const bool real = r.make(task, worker);
      held.lock();
      if (real) {
        r.made[slot] = 1;
      } else if (task < r.end) {
        r.end = task;
      }
      r.caller.notify_one();
    }
  };
  if (pool.Start(threads, body, &run) == 0) {
    pool.Wait();
    return alone();
  }
  Error failed;
  {
    std::unique_lock<std::mutex> held(run.lock);
    for (;;) {
      run.caller.wait(held, [&] { return run.used >= run.end || run.made[run.used % window]; });
      if (run.used >= run.end) break;
      held.unlock();
      failed = use(run.used);
      held.lock();
      run.made[run.used % window] = 0;
      run.owed[run.used % window] = run.used;
      ++run.used;
      // One slot came free: one worker can make a task. Every worker waits
      // for the same thing, so waking one is enough; waking them all had
      // every worker take the lock after every task.
      run.wake.notify_one();
      if (failed) break;
    }
    run.stop = true;
    run.wake.notify_all();
  }
  pool.Wait();
  // What the slots still owe, in task order (no worker is left).
  uint64_t first = kNone;
  for (unsigned i = 0; i < window; ++i)
    if (run.owed[i] != kNone && run.owed[i] < first) first = run.owed[i];
  for (uint64_t task = first; first != kNone && task < run.used; ++task)
    if (run.owed[task % window] == task) finish(task);
  return failed;
}

} // namespace trelk
