#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "include/orvel/mutex.h"

namespace kry::concurrent {

// A blocking first-in, first-out queue under a mutex that its owner also uses for other things. The
// _NS forms expect the caller to hold that mutex; the others take it.
template <typename T>
class Queue {
 public:
  static constexpr int kTaken = 0;
  static constexpr int kNothing = 1;

  explicit Queue(Mutex& mutex) : mutex_(mutex) {}

  // The new size, or 0 when the queue is closed.
  size_t Push(const T& item) {
    StackLock lock(mutex_);
    return Push_NS(item);
  }
  size_t Push_NS(const T& item) {
    if (!open_) return 0;
    items_.push_back(item);
    changed_.notify_one();
    return items_.size();
  }

  int TryGet_NS(T& item) {
    if (items_.empty()) return kNothing;
    item = std::move(items_.front());
    items_.pop_front();
    return kTaken;
  }
  // Waits, with `lock` released, for an item or for Close.
  int Get_NS(T& item, StackLock& lock) {
    changed_.wait(lock.GetLock(), [this] { return !items_.empty() || !open_; });
    return TryGet_NS(item);
  }

  size_t Size() const {
    StackLock lock(mutex_);
    return Size_NS();
  }
  size_t Size_NS() const { return items_.size(); }

  bool IsExisting(auto matches) const {
    StackLock lock(mutex_);
    return IsExisting_NS(matches);
  }
  bool IsExisting_NS(auto matches) const { return std::ranges::any_of(items_, matches); }

  // Takes out the first match and hands it over, so that it need not be destroyed under the mutex.
  std::optional<T> Delete(auto matches) {
    StackLock lock(mutex_);
    return Delete_NS(matches);
  }
  std::optional<T> Delete_NS(auto matches) {
    const auto found = std::ranges::find_if(items_, matches);
    if (found == items_.end()) return std::nullopt;
    std::optional<T> item = std::move(*found);
    items_.erase(found);
    return item;
  }

  // Wakes every waiter, refuses further items and returns those that were left.
  std::deque<T> Close() {
    StackLock lock(mutex_);
    open_ = false;
    changed_.notify_all();
    return std::exchange(items_, {});
  }

 private:
  bool open_ = true;
  std::deque<T> items_;
  Mutex& mutex_;
  std::condition_variable_any changed_;
};

}  // namespace kry::concurrent
