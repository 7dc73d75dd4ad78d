// SPDX-License-Identifier: MIT
// The one engine for parallel work: worker threads kept from one run to the
// next (Workers_Pool, the only place threads are started), and the ordered
// run on them (Workers_Ordered, Workers_RunOrdered). Every parallel step of
// the library has the shape of the ordered run: workers make task 0, 1, 2,
// ... (decode or pack a piece of a file, count a part of a pipe), the calling
// thread uses them strictly in task order (writes them out, confirms a
// piece's chunks), so the output is the one-thread output.
//
// Who keeps threads: a context that runs many parallel steps (a Decoder, a
// DecodeStream, a PieceEncoder, an encoder context) owns a pool, so that
// after its first run it starts no thread; a free function leases the
// process's shared pool (Workers_Lease), started on first use and kept.
//
// Bounds. At most `window` tasks are made and not yet used, so memory is a
// slot per window entry whatever the input's size; the caller keeps the
// slots (index: task % window). With one thread nothing is started: each task
// is made and used on the calling thread, one after the other, which is the
// reference every parallel run must match.
//
// Failures are Error values: a task's failure waits in its slot until the
// calling thread reaches it in order, and the first in order stops the run.
// Nothing here throws or takes heap memory beyond the threads themselves; a
// thread the system will not start is simply not there (fewer workers make
// the same tasks). A worker's own storage (`start`) is taken for one worker
// after the other, the first's first, before any is given work: where memory
// runs short the run goes on with the workers that have theirs, down to the
// calling thread alone, whose storage is the one reserved first; and the
// workers never allocate, so the allocator opens no arena for their threads
// (glibc reserves 64 MiB of address space for each).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <pthread.h>

#include "common/workers.h"
#include "trelk/trelk.h"

namespace trelk {

// A worker's stack, sized to need rather than the system's 8 MiB default,
// so that many workers fit a small address space (a thread's stack stays
// reserved while the pool keeps it). Measured by running the parallel tests
// on smaller stacks: the scalar and BMI2 decoders and the encoder pass with
// 32 KiB and fault with 20 KiB; the AVX-512 decoder's lanes take about
// 64 KiB. Four times the largest; the sanitizers' frames take several times
// more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TRELK_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TRELK_SANITIZED_STACKS 1
#endif
#endif
#ifdef TRELK_SANITIZED_STACKS
inline constexpr size_t kWorkerStackBytes = size_t{2} << 20;
#else
inline constexpr size_t kWorkerStackBytes = size_t{256} << 10;
#endif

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
  // no more threads (0: none). REQUIRES: count <= kMaxThreads; the last
  // Start was waited for.
  unsigned Start(unsigned count, void (*body)(void* ctx, unsigned worker), void* ctx);
  // Waits until every worker started returned from body.
  void Wait();
  // The threads kept.
  unsigned Threads();

private:
  static void* Main(void* self);
  void Loop(unsigned index);

  std::mutex lock_;
  std::condition_variable wake_; // a run starts, or the pool ends
  std::condition_variable idle_; // the last worker of a run returned
  pthread_t threads_[kMaxThreads];
  unsigned count_ = 0;      // threads started
  unsigned born_ = 0;       // of them, those that took their index
  uint64_t generation_ = 0; // runs started
  unsigned active_ = 0;     // workers of the current run
  unsigned running_ = 0;    // of them, still in body
  void (*body_)(void*, unsigned) = nullptr;
  void* ctx_ = nullptr;
  bool quit_ = false;
};

// The threads every pool of the process has started so far.
uint64_t Workers_ThreadsStarted();

// The pool of a call that keeps none of its own (the free functions, the
// file-level calls): the process's shared pool, whose threads are started on
// first use and kept for the next call, when no other call holds it; else,
// for the time of this call, a pool of its own. Held for the whole call, so
// that its count and its packing share the threads.
class Workers_Lease {
public:
  Workers_Lease();
  ~Workers_Lease();
  Workers_Lease(const Workers_Lease&) = delete;
  Workers_Lease& operator=(const Workers_Lease&) = delete;
  Workers_Pool& pool() { return *pool_; }

private:
  Workers_Pool* pool_ = nullptr;
  bool shared_ = false;
  std::optional<Workers_Pool> own_;
};

// Slots of an ordered run at most: a window of pieces for every thread.
inline constexpr unsigned kMaxWindow = kMaxThreads + 2;

// What an ordered run calls; none may throw (an exception on a worker ends
// the process). `start` (may be null) takes worker w's own storage, on the
// calling thread, for w = 0, 1, ... until one fails: the workers after it
// are not started. `make` makes a task into its slot, on any worker; false:
// the task is past the last one (it and every later task are not used).
// `finish` (may be null) runs after the task's use and before its slot holds
// another task.
struct Workers_Tasks {
  void* ctx = nullptr;
  Error (*start)(void* ctx, unsigned worker) = nullptr;
  bool (*make)(void* ctx, uint64_t task, unsigned worker) = nullptr;
  void (*finish)(void* ctx, uint64_t task) = nullptr;
};

// One ordered run on a pool, driven by the calling thread step by step: for
// a run whose tasks come in as the caller gets them (a stream fed in pieces:
// Allow), and the body of Workers_RunOrdered.
//
// A task is handed to a worker when it is allowed, its slot is free, and
// fewer than `spare` + (workers whose storage was taken) tasks are in hand:
// so a caller whose slot storage comes from its workers (one piece buffer
// each, taken in `start`, and `spare` of its own) never has more tasks in
// hand than buffers. A finish step runs on the worker that next makes a task into the
// slot, before it makes it; the finish steps still owed when the run stops
// run on the calling thread, in task order, after every worker has stopped.
class Workers_Ordered {
public:
  // REQUIRES: 1 <= window <= kMaxWindow.
  Workers_Ordered(Workers_Pool& pool, const Workers_Tasks& tasks, unsigned window, unsigned spare = kMaxWindow);
  // Stops the run (Stop), also when the caller's use threw.
  ~Workers_Ordered();
  Workers_Ordered(const Workers_Ordered&) = delete;
  Workers_Ordered& operator=(const Workers_Ordered&) = delete;

  // Takes the storage of up to `threads` workers (start) and starts the run
  // on those that have theirs, with the tasks before `limit` allowed;
  // returns how many started (0: none, and the caller makes every task
  // itself). REQUIRES: not running.
  unsigned Begin(unsigned threads, uint64_t limit = UINT64_MAX);
  // The workers whose storage the last Begin took (start succeeded).
  unsigned Prepared() const { return prepared_; }
  // Tasks before `limit` may be made (at first: every task).
  void Allow(uint64_t limit);

  enum class Turn : uint8_t {
    kMade,   // task Used() is made: the caller uses it
    kEnd,    // task Used() is past the last one
    kNotYet, // not made yet (without waiting)
  };
  // Where task Used() stands; waits until it is made (or past the end) when
  // `wait`. REQUIRES: running; with `wait`, the task is allowed.
  Turn Next(bool wait);
  // The caller is done with task Used(): its slot may take the next task
  // once finished. Returns the tasks used so far.
  uint64_t Use();
  // The tasks the caller has used.
  uint64_t Used() const { return used_; }
  // Stops the workers after the tasks in hand, waits for them and runs the
  // finish steps still owed. Nothing happens when not running.
  void Stop();

private:
  static void Body(void* self, unsigned worker);
  unsigned Width() const;

  Workers_Pool& pool_;
  Workers_Tasks tasks_;
  unsigned window_;
  unsigned spare_;
  bool running_ = false;
  unsigned prepared_ = 0;
  // Shared with the workers, under lock_.
  std::mutex lock_;
  std::condition_variable wake_;   // workers: a slot came free, a task was allowed, or the run stops
  std::condition_variable caller_; // a task was made, the end was found, or the last worker left
  uint64_t next_ = 0;              // next task to hand out
  uint64_t used_ = 0;              // tasks used
  uint64_t end_ = UINT64_MAX;      // first task past the last
  uint64_t limit_ = UINT64_MAX;    // first task not allowed
  bool stop_ = false;
  uint8_t made_[kMaxWindow];
  uint64_t owed_[kMaxWindow]; // the used task whose finish the slot still owes, else kNone
};

// REQUIRES: threads >= 1, 1 <= window <= kMaxWindow; make and start do not
// throw.
// Calls make(task, worker) for task = 0, 1, 2, ... on up to `threads`
// workers of the pool (worker 0..threads-1; with one thread, on the calling
// thread) and use(task) on the calling thread in task order, once
// make(task) returned, then finish(task) (see Workers_Ordered). make returns
// false when `task` is past the last one; use returns an Error, and the
// first failure stops the run: no later task is used, the workers stop after
// the task in hand, and the failure is returned. Every worker has stopped and
// every finish has run when this returns. start(worker) -> Error takes a
// worker's own storage, on the calling thread (Workers_Ordered); alone (one
// thread, or no worker started) the calling thread is worker 0, and the
// failure of start(0) is the run's. An exception from use unwinds through
// here once the workers have stopped.
template <typename Make, typename Use, typename Finish, typename Start>
Error Workers_RunOrdered(Workers_Pool& pool, unsigned threads, unsigned window, unsigned spare, Make& make, Use& use,
                         Finish& finish, Start& start) {
  struct Calls {
    Make& make;
    Finish& finish;
    Start& start;
  } calls{make, finish, start};
  auto alone = [&](bool started) -> Error {
    if (!started)
      if (Error e = start(0u)) return e;
    for (uint64_t task = 0; make(task, 0u); ++task) {
      const Error e = use(task);
      finish(task);
      if (e) return e;
    }
    return {};
  };
  if (threads <= 1) return alone(false);
  const Workers_Tasks tasks{
      &calls,
      [](void* c, unsigned worker) noexcept { return static_cast<Calls*>(c)->start(worker); },
      [](void* c, uint64_t task, unsigned worker) noexcept -> bool { return static_cast<Calls*>(c)->make(task, worker); },
      [](void* c, uint64_t task) noexcept { static_cast<Calls*>(c)->finish(task); }};
  Workers_Ordered run(pool, tasks, window, spare);
  if (run.Begin(threads) == 0) return alone(run.Prepared() > 0);
  for (;;) {
    switch (run.Next(true)) {
      case Workers_Ordered::Turn::kEnd: return {};
      case Workers_Ordered::Turn::kNotYet: continue; // not after a wait
      case Workers_Ordered::Turn::kMade: break;
    }
    const Error e = use(run.Used());
    run.Use();
    if (e) return e; // the run stops with `run`
  }
}

// Without the worker's own storage, every slot its own.
template <typename Make, typename Use, typename Finish>
Error Workers_RunOrdered(Workers_Pool& pool, unsigned threads, unsigned window, Make& make, Use& use,
                         Finish& finish) {
  auto start = [](unsigned) { return Error{}; };
  return Workers_RunOrdered(pool, threads, window, kMaxWindow, make, use, finish, start);
}

// Without a finish step either.
template <typename Make, typename Use>
Error Workers_RunOrdered(Workers_Pool& pool, unsigned threads, unsigned window, Make& make, Use& use) {
  auto finish = [](uint64_t) {};
  return Workers_RunOrdered(pool, threads, window, make, use, finish);
}

} // namespace trelk
