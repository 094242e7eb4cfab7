#pragma once

#include <atomic>
#include <cstdint>

namespace base {

// Bounds how often one log statement writes, for lines that a stranger's datagrams can cause.
// One static instance for each statement; any thread.
class LogRateLimiter {
 public:
  static constexpr uint32_t kLinesPerSecond = 10;

  // True for the first kLinesPerSecond calls in each second of the monotonic clock.
  bool Allow();
  bool AllowAt(uint32_t second);

 private:
  // The current second in the upper half, the lines written in it in the lower.
  std::atomic<uint64_t> state_{0};
};

}  // namespace base

// True while this call site is within its allowance: `LOG_IF(INFO, WITHIN_LOG_RATE()) << ...`.
#define WITHIN_LOG_RATE()                            \
  ([]() -> bool {                                    \
    static constinit ::base::LogRateLimiter limiter; \
    return limiter.Allow();                          \
  }())
