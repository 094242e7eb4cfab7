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
  explicit LoopStall(base::MessageLoop* loop) {
    loop->PostTask(FROM_HERE, [held = held_, released = release_->get_future()] {
      held->set_value();
      released.wait();
    });
  }

  // Until the loop has run what it had before the stall, delayed tasks that came due included, and
  // now runs nothing more: what happens afterwards can no longer meet a task of the loop.
  void WaitUntilHeld() const { held_->get_future().wait(); }

  void Release() { release_.reset(); }

 private:
  std::shared_ptr<std::promise<void>> held_ = std::make_shared<std::promise<void>>();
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
