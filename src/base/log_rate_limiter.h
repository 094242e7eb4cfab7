#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace base {

// Bounds how often one log statement writes. One static instance for each statement; any thread.
class LogRateLimiter {
 public:
  static constexpr uint32_t kLinesPerSecond = 10;

  // True for the first kLinesPerSecond calls in each second of the monotonic clock.
  bool Allow();
  bool AllowAt(uint32_t second);

  // For tests: a clock of whole seconds in place of the monotonic one, for every statement at once;
  // nullptr restores the monotonic clock.
  static void SetClockForTesting(uint32_t (*now)());

 private:
  // The current second in the upper half, the lines written in it in the lower.
  std::atomic<uint64_t> state_{0};
};

// The bytes a second that all the lines of strangers' datagrams share, whichever statement writes
// them, so that a flood of many kinds of datagram adds no more than this to the log. A line is let
// through while its second has room, and its length is charged when it is written. Any thread.
class LogBudget {
 public:
  static constexpr uint32_t kBytesPerSecond = 10 * 1024;

  explicit constexpr LogBudget(uint32_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

  // The budget of WITHIN_STRANGER_LOG_RATE.
  static LogBudget& Shared();

  bool Allow();
  bool AllowAt(uint32_t second);
  void Charge(size_t bytes);
  void ChargeAt(uint32_t second, size_t bytes);

  uint32_t bytes_per_second() const { return bytes_per_second_.load(std::memory_order_relaxed); }
  void set_bytes_per_second(uint32_t bytes) { bytes_per_second_.store(bytes); }

  // Lines refused since the process started.
  uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }

  // For tests: a lower budget, and a clock of whole seconds in place of the monotonic one.
  void SetForTesting(uint32_t bytes_per_second, uint32_t (*now)());

 private:
  uint32_t Now() const;

  std::atomic<uint32_t> bytes_per_second_;
  std::atomic<uint32_t (*)()> clock_for_testing_{nullptr};
  // The current second in the upper half, the bytes written in it in the lower.
  std::atomic<uint64_t> state_{0};
  // Refused in the current second, and since the start.
  std::atomic<uint64_t> refused_in_second_{0};
  std::atomic<uint64_t> refused_{0};
};

namespace internal {

// The line that this thread builds next was let through by the shared budget.
void NoteRationedGrant();
// Called by the logging core for each line that it finishes: charges the shared budget with it
// when the budget let it through.
void ChargeRationedLine(size_t bytes);

}  // namespace internal
}  // namespace base

// True while this call site is within its own allowance: `LOG_IF(INFO, WITHIN_LOG_RATE()) << ...`.
// For lines that a peer can cause with every message, which must not flood the log, and which a
// flood of strangers' lines must not hide.
#define WITHIN_LOG_RATE()                            \
  ([]() -> bool {                                    \
    static constinit ::base::LogRateLimiter limiter; \
    return limiter.Allow();                          \
  }())

// True while this call site is within its allowance and the lines of all such sites within the
// strangers' budget: for the lines that datagrams not yet authenticated cause (first packets,
// forged hellos, datagrams that do not decrypt), so that a flood of them adds a bounded amount to
// the log whichever statements it reaches.
#define WITHIN_STRANGER_LOG_RATE()                                              \
  ([]() -> bool {                                                               \
    static constinit ::base::LogRateLimiter limiter;                            \
    if (!limiter.Allow() || !::base::LogBudget::Shared().Allow()) return false; \
    ::base::internal::NoteRationedGrant();                                      \
    return true;                                                                \
  }())
