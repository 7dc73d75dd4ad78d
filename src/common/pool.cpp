// SPDX-License-Identifier: MIT
#include "common/pool.h"

#include <new>
#include <system_error>

#include "common/platform.h"

namespace trelk {

Workers_Pool::~Workers_Pool() {
  {
    std::lock_guard<std::mutex> held(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void Workers_Pool::Loop(unsigned index) {
  std::unique_lock<std::mutex> held(lock_);
  uint64_t seen = 0;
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
  if (threads_.size() < count) {
    // A thread the system will not give is simply not there: fewer workers
    // make the same tasks.
    try {
      threads_.reserve(count);
      while (threads_.size() < count) {
        // The hook stands for the state std::thread allocates, so tests
        // reach this.
        if (!Platform_MayAllocate()) throw std::bad_alloc();
        const unsigned index = static_cast<unsigned>(threads_.size());
        threads_.emplace_back([this, index] { Loop(index); });
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }
  active_ = std::min<unsigned>(count, static_cast<unsigned>(threads_.size()));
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

} // namespace trelk
