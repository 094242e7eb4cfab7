#pragma once

#include <atomic>
#include <cstdint>

namespace base {

// A flag that one thread sets, for good, and others poll.
class CancellationFlag {
 public:
  void Set() { flag_.store(1, std::memory_order_release); }
  bool IsSet() const { return flag_.load(std::memory_order_acquire) != 0; }

  void UnsafeResetForTesting() { flag_.store(0, std::memory_order_release); }

 private:
  std::atomic<int32_t> flag_{0};
};

}  // namespace base
