#include "base/log_rate_limiter.h"

#include <time.h>

namespace base {

bool LogRateLimiter::Allow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return AllowAt(static_cast<uint32_t>(now.tv_sec));
}

bool LogRateLimiter::AllowAt(uint32_t second) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    const bool new_second = second > state >> 32;
    if (!new_second && static_cast<uint32_t>(state) >= kLinesPerSecond) return false;
    const uint64_t next = (new_second ? uint64_t{second} << 32 : state) + 1;
    if (state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return true;
  }
}

}  // namespace base
