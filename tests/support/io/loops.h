#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace test {

// Keeps a loop's thread from running later tasks, until it is released or ends.
class LoopStall {
 public:
  explicit LoopStall(base::MessageLoop* loop) : own_thread_(base::MessageLoop::current() == loop) {
    auto held = std::make_shared<std::promise<void>>();
    held_ = held->get_future().share();
    // A loop that drops the task, or ends before it comes to it, breaks the promise with it.
    loop->PostTask(FROM_HERE, [held = std::move(held), released = release_->get_future()] {
      held->set_value();
      released.wait();
    });
  }

  // True once the loop has run what it had before the stall, delayed tasks that came due included,
  // and now runs nothing more: what happens afterwards can no longer meet a task of the loop. False
  // on the loop's own thread, which cannot come to the stall while it waits here, when the loop
  // dropped the stall or ended before it, and after kPatience.
  [[nodiscard]] bool WaitUntilHeld() const {
    if (own_thread_ || held_.wait_for(kPatience) != std::future_status::ready) return false;
    try {
      held_.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  }

  void Release() { release_.reset(); }

 private:
  const bool own_thread_;
  std::shared_future<void> held_;
  std::unique_ptr<std::promise<void>> release_ = std::make_unique<std::promise<void>>();
};

// Collects values from any thread.
template <typename T>
class Collector {
 public:
  void Add(T value) {
    std::lock_guard lock(lock_);
    values_.push_back(std::move(value));
  }

  size_t size() const {
    std::lock_guard lock(lock_);
    return values_.size();
  }

  // All values so far, once there are `count` of them or the wait has timed out.
  std::vector<T> Await(size_t count) const {
    static_cast<void>(WaitUntil([&] { return size() >= count; }));
    std::lock_guard lock(lock_);
    return values_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<T> values_;
};

// An object that is never destroyed, for whatever the process-wide threads may still call when a
// test ends.
template <typename T, typename... Args>
T& Immortal(Args&&... args) {
  // The list keeps the objects reachable for the leak checker.
  static auto* const kept = new Collector<T*>;
  T* const object = new T(std::forward<Args>(args)...);
  kept->Add(object);
  return *object;
}

}  // namespace test
