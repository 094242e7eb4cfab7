#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "base/logging.h"
#include "base/memory/weak_ptr.h"

namespace base {

// The observers of one object, which it does not own; that object's thread only. During a
// notification an observer may add or remove observers, or destroy the list.
template <typename Observer>
class ObserverListBase : public SupportsWeakPtr<ObserverListBase<Observer>> {
 public:
  // Whether a notification also reaches the observers that are added while it runs.
  enum class NotificationType { kAll = 0, kExistingOnly = 1 };

  explicit ObserverListBase(NotificationType type = NotificationType::kAll) : type_(type) {}

  // Does nothing for an observer that is in the list already.
  void AddObserver(Observer* observer) {
    if (!HasObserver(observer)) observers_.push_back(observer);
  }

  void RemoveObserver(Observer* observer) {
    const auto entry = std::find(observers_.begin(), observers_.end(), observer);
    if (entry == observers_.end()) return;
    if (notify_depth_ > 0) {
      *entry = nullptr;
    } else {
      observers_.erase(entry);
    }
  }

  bool HasObserver(const Observer* observer) const {
    return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
  }

  bool might_have_observers() const { return !observers_.empty(); }

  // Calls `method` with `args` on each observer, in the order they were added.
  template <typename Method, typename... Args>
  void Notify(Method method, Args&&... args) {
    if (observers_.empty()) return;
    const WeakPtr<ObserverListBase> alive = this->AsWeakPtr();
    const size_t limit =
        type_ == NotificationType::kAll ? std::numeric_limits<size_t>::max() : observers_.size();
    ++notify_depth_;
    for (size_t i = 0; i < std::min(limit, observers_.size()); ++i) {
      if (Observer* observer = observers_[i]) (observer->*method)(args...);
      if (!alive) return;
    }
    if (--notify_depth_ == 0) Compact();
  }

 protected:
  void Compact() { std::erase(observers_, nullptr); }

 private:
  std::vector<Observer*> observers_;
  int notify_depth_ = 0;
  const NotificationType type_;
};

// With kCheckEmpty, it is fatal to destroy the list while it has observers.
template <typename Observer, bool kCheckEmpty = false>
class ObserverList : public ObserverListBase<Observer> {
 public:
  using ObserverListBase<Observer>::ObserverListBase;

  ~ObserverList() {
    if constexpr (kCheckEmpty) {
      this->Compact();
      CHECK(!this->might_have_observers());
    }
  }
};

}  // namespace base
