#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/message_loop/message_loop.h"

// The engine thread's loop: that of the first caller who has one, for good. Any thread may use it.
class EngineThread {
 public:
  void AdoptCurrentIfUnset() {
    base::MessageLoop* unset = nullptr;
    loop_.compare_exchange_strong(unset, base::MessageLoop::current());
  }

  operator base::MessageLoop*() const { return loop_; }
  base::MessageLoop* operator->() const { return loop_; }

 private:
  std::atomic<base::MessageLoop*> loop_ = nullptr;
};

// The version text of an engine's hellos. Any thread may use it.
class ProtocolVersionText {
 public:
  static constexpr size_t kMaxLength = 15;

  void Set(std::string_view text) {
    std::lock_guard lock(mutex_);
    text_ = text.substr(0, kMaxLength);
  }

  std::string Get() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_ = "0.0.1";
};
