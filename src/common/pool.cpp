// SPDX-License-Identifier: MIT
#include "common/pool.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <unistd.h>

#include "common/platform.h"

namespace trelk {

namespace {

constexpr uint64_t kNone = UINT64_MAX;

std::atomic<uint64_t> g_threadsStarted{0};

} // namespace

uint64_t Workers_ThreadsStarted() { return g_threadsStarted.load(std::memory_order_relaxed); }

Workers_Pool::~Workers_Pool() {
  {
    std::lock_guard<std::mutex> held(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (unsigned i = 0; i < count_; ++i) pthread_join(threads_[i], nullptr);
}

void* Workers_Pool::Main(void* self) {
  auto& pool = *static_cast<Workers_Pool*>(self);
  unsigned index;
  {
    std::lock_guard<std::mutex> held(pool.lock_);
    index = pool.born_++;
  }
  pool.Loop(index);
  return nullptr;
}

void Workers_Pool::Loop(unsigned index) {
  std::unique_lock<std::mutex> held(lock_);
  // A thread started for a run that is under way joins it.
  uint64_t seen = index < active_ ? generation_ - 1 : generation_;
  for (;;) {
    wake_.wait(held, [&] { return quit_ || generation_ != seen; });
    if (quit_) return;
    seen = generation_;
    if (index >= active_) continue;
    held.unlock();
    body_(ctx_, index);
    held.lock();
    if (--running_ == 0) idle_.notify_all();
  }
}

unsigned Workers_Pool::Start(unsigned count, void (*body)(void*, unsigned), void* ctx) {
  std::lock_guard<std::mutex> held(lock_);
  if (count_ < count) {
    pthread_attr_t attr;
    const bool sized = pthread_attr_init(&attr) == 0;
    if (sized) (void)pthread_attr_setstacksize(&attr, std::max(kWorkerStackBytes, static_cast<size_t>(PTHREAD_STACK_MIN)));
    // A thread the system will not give is simply not there: fewer workers
    // make the same tasks. The hook stands for the thread's stack, so tests
    // reach this.
    while (count_ < count && Platform_MayAllocate() &&
           pthread_create(&threads_[count_], sized ? &attr : nullptr, Main, this) == 0) {
      ++count_;
      g_threadsStarted.fetch_add(1, std::memory_order_relaxed);
    }
    if (sized) pthread_attr_destroy(&attr);
  }
  active_ = std::min(count, count_);
  running_ = active_;
  body_ = body;
  ctx_ = ctx;
  ++generation_;
  wake_.notify_all();
  return active_;
}

void Workers_Pool::Wait() {
  std::unique_lock<std::mutex> held(lock_);
  idle_.wait(held, [&] { return running_ == 0; });
}

unsigned Workers_Pool::Threads() {
  std::lock_guard<std::mutex> held(lock_);
  return count_;
}

// ---- the shared pool ----

namespace {

// Never destroyed: a thread of it may still wait for work when the process
// exits. A child made by fork has none of its parent's threads: it starts a
// pool of its own.
std::mutex g_sharedLock;
Workers_Pool* g_shared = nullptr;
pid_t g_sharedPid = 0;

} // namespace

Workers_Lease::Workers_Lease() {
  if (g_sharedLock.try_lock()) {
    if (!g_shared || g_sharedPid != getpid()) {
      g_shared = new (std::nothrow) Workers_Pool;
      g_sharedPid = getpid();
    }
    if (g_shared) {
      pool_ = g_shared;
      shared_ = true;
      return;
    }
    g_sharedLock.unlock();
  }
  pool_ = &own_.emplace();
}

Workers_Lease::~Workers_Lease() {
  if (shared_) g_sharedLock.unlock();
}

// ---- the ordered run ----

Workers_Ordered::Workers_Ordered(Workers_Pool& pool, const Workers_Tasks& tasks, unsigned window, unsigned spare)
    : pool_(pool), tasks_(tasks), window_(window), spare_(spare) {}

Workers_Ordered::~Workers_Ordered() { Stop(); }

// The slots of the workers that took their storage (whether or not their
// thread started) and the spare ones. Set before the workers start.
unsigned Workers_Ordered::Width() const { return std::min(window_, spare_ + prepared_); }

unsigned Workers_Ordered::Begin(unsigned threads, uint64_t limit) {
  next_ = used_ = 0;
  end_ = UINT64_MAX;
  limit_ = limit;
  stop_ = false;
  std::fill(made_, made_ + window_, uint8_t{0});
  std::fill(owed_, owed_ + window_, kNone);
  // Worker by worker, the first's first: what memory there is goes to as
  // many whole workers as it serves.
  prepared_ = std::min(threads, kMaxThreads);
  if (tasks_.start)
    for (unsigned w = 0; w < prepared_; ++w) {
      Platform_MarkWorkerStorage(w > 0);
      const Error e = tasks_.start(tasks_.ctx, w);
      Platform_MarkWorkerStorage(false);
      if (e) prepared_ = w;
    }
  const unsigned started = prepared_ == 0 ? 0 : pool_.Start(prepared_, Body, this);
  running_ = started != 0;
  return started;
}

void Workers_Ordered::Body(void* self, unsigned worker) {
  auto& r = *static_cast<Workers_Ordered*>(self);
  std::unique_lock<std::mutex> held(r.lock_);
  for (;;) {
    // Task `next` may go into its slot once the task before it there is
    // used, and while fewer than the run's width are in hand.
    r.wake_.wait(held, [&] { return r.stop_ || (r.next_ < r.end_ && r.next_ < r.limit_ && r.next_ < r.used_ + r.Width()); });
    if (r.stop_) return;
    const uint64_t task = r.next_++;
    const unsigned slot = static_cast<unsigned>(task % r.window_);
    const uint64_t owed = r.owed_[slot];
    r.owed_[slot] = kNone;
    held.unlock();
    if (owed != kNone) r.tasks_.finish(r.tasks_.ctx, owed);
    const bool real = r.tasks_.make(r.tasks_.ctx, task, worker);
    held.lock();
    if (real) {
      r.made_[slot] = 1;
    } else if (task < r.end_) {
      r.end_ = task;
    }
    r.caller_.notify_one();
  }
}

void Workers_Ordered::Allow(uint64_t limit) {
  uint64_t before;
  {
    std::lock_guard<std::mutex> held(lock_);
    before = limit_;
    limit_ = limit;
  }
  // A task more for one worker (the stream allows one piece at a time).
  if (limit == before + 1)
    wake_.notify_one();
  else
    wake_.notify_all();
}

Workers_Ordered::Turn Workers_Ordered::Next(bool wait) {
  std::unique_lock<std::mutex> held(lock_);
  const unsigned slot = static_cast<unsigned>(used_ % window_);
  if (wait) caller_.wait(held, [&] { return used_ >= end_ || made_[slot] != 0; });
  if (made_[slot]) return Turn::kMade;
  if (used_ >= end_) return Turn::kEnd;
  return Turn::kNotYet;
}

uint64_t Workers_Ordered::Use() {
  {
    std::lock_guard<std::mutex> held(lock_);
    const unsigned slot = static_cast<unsigned>(used_ % window_);
    made_[slot] = 0;
    if (tasks_.finish) owed_[slot] = used_;
    ++used_;
  }
  // One slot came free: one worker can make a task. Every worker waits for
  // the same thing, so waking one is enough; waking them all had every
  // worker take the lock after every task, ahead of the calling thread (a
  // third slower with 15).
  wake_.notify_one();
  return used_;
}

void Workers_Ordered::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> held(lock_);
    stop_ = true;
  }
  wake_.notify_all();
  pool_.Wait();
  running_ = false;
  if (!tasks_.finish) return;
  // What the slots still owe, in task order (no worker is left).
  uint64_t first = kNone;
  for (unsigned i = 0; i < window_; ++i) first = std::min(first, owed_[i]);
  for (uint64_t task = first; first != kNone && task < used_; ++task) {
    const unsigned slot = static_cast<unsigned>(task % window_);
    if (owed_[slot] == task) {
      owed_[slot] = kNone;
      tasks_.finish(tasks_.ctx, task);
    }
  }
}

} // namespace trelk
