#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace stun {

// Both return the new value.
inline int32_t AtomicIncrement(std::atomic<int32_t>& counter) { return ++counter; }
inline int32_t AtomicDecrement(std::atomic<int32_t>& counter) { return --counter; }

// Wall-clock milliseconds since the epoch.
inline uint64_t GetMillisecondCounter() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

}  // namespace stun
