#pragma once

#include <condition_variable>
#include <mutex>

namespace kry {

// A counting semaphore, mostly used to wait for a task posted to another thread. The waiter may
// destroy it as soon as wait() returns.
class semaphore {
 public:
  explicit semaphore(int count = 0) : count_(count) {}

  void wait() {
    std::unique_lock lock(mutex_);
    if (--count_ >= 0) return;
    // Blocks first, because a release that is already pending belongs to an earlier waiter.
    do {
      released_.wait(lock);
    } while (pending_releases_ == 0);
    --pending_releases_;
  }

  void signal() {
    std::lock_guard lock(mutex_);
    if (++count_ > 0) return;
    ++pending_releases_;
    // Under the lock, or the waiter could destroy the condition variable before this call.
    released_.notify_one();
  }

 private:
  int count_;  // When negative, the number of blocked threads.
  int pending_releases_ = 0;
  std::mutex mutex_;
  std::condition_variable released_;
};

}  // namespace kry
