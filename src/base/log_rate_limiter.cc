/*
 * Bounds log output by counting lines or bytes against the current second. Each count shares a
 * 64-bit atomic with its second, so one compare-exchange can start a second and count in it
 * without a lock. A statement's limiter counts a line as it admits it; the shared budget only
 * looks for room then, and is charged through a thread-local mark once the logging core has
 * finished the line.
 */
#include "base/log_rate_limiter.h"

#include <time.h>

#include <algorithm>

#include "base/logging.h"

namespace base {
namespace {

uint32_t MonotonicSecond() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

constexpr uint64_t kLowHalf = 0xffff'ffff;

constinit LogBudget g_shared_budget(LogBudget::kBytesPerSecond);
constinit thread_local bool t_rationed_grant = false;
constinit std::atomic<uint32_t (*)()> g_limiter_clock_for_testing{nullptr};

}  // namespace

bool LogRateLimiter::Allow() {
  const auto clock = g_limiter_clock_for_testing.load(std::memory_order_relaxed);
  return AllowAt(clock ? clock() : MonotonicSecond());
}

void LogRateLimiter::SetClockForTesting(uint32_t (*now)()) {
  g_limiter_clock_for_testing.store(now);
}

bool LogRateLimiter::AllowAt(uint32_t second) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A second older than the stored one, read by a thread that was overtaken, counts in the
    // stored second.
    const bool new_second = second > state >> 32;
    if (!new_second && static_cast<uint32_t>(state) >= kLinesPerSecond) return false;
    // In second 8, a state of second 7 with 10 lines becomes second 8 with 1. The count stops at
    // 10, so it cannot carry into the second.
    const uint64_t next = (new_second ? uint64_t{second} << 32 : state) + 1;
    if (state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return true;
  }
}

LogBudget& LogBudget::Shared() { return g_shared_budget; }

uint32_t LogBudget::Now() const {
  const auto clock = clock_for_testing_.load(std::memory_order_relaxed);
  return clock ? clock() : MonotonicSecond();
}

bool LogBudget::Allow() { return AllowAt(Now()); }

bool LogBudget::AllowAt(uint32_t second) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    if (second > state >> 32) {
      // Only the thread that wins this exchange reports the refusals; a loser judges the fresh
      // state again.
      if (!state_.compare_exchange_weak(state, uint64_t{second} << 32, std::memory_order_relaxed)) {
        continue;
      }
      // The first line of a second says how many were refused since the last such word.
      const uint64_t refused = refused_in_second_.exchange(0, std::memory_order_relaxed);
      // WITHIN_STRANGER_LOG_RATE notes its grant after Allow returns, so this warning does not use
      // up the mark.
      LOG_IF(WARNING, refused != 0) << refused << " log lines that strangers' datagrams caused "
                                    << "were left out, over their budget of bytes a second";
      return true;
    }
    // The length is still unknown: with 10239 of 10240 bytes used, a line of any length passes.
    if ((state & kLowHalf) < bytes_per_second_.load(std::memory_order_relaxed)) return true;
    refused_in_second_.fetch_add(1, std::memory_order_relaxed);
    refused_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
}

void LogBudget::Charge(size_t bytes) { ChargeAt(Now(), bytes); }

void LogBudget::ChargeAt(uint32_t second, size_t bytes) {
  uint64_t state = state_.load(std::memory_order_relaxed);
  for (;;) {
    // A line finished after its second has passed counts in the second that it is written in.
    const uint64_t current = second > state >> 32 ? uint64_t{second} << 32 : state;
    // Capped, because a larger sum would spill into the bits of the second.
    const uint64_t used = std::min(kLowHalf, (current & kLowHalf) + bytes);
    const uint64_t next = (current & ~kLowHalf) | used;
    if (state_.compare_exchange_weak(state, next, std::memory_order_relaxed)) return;
  }
}

void LogBudget::SetForTesting(uint32_t bytes_per_second, uint32_t (*now)()) {
  bytes_per_second_.store(bytes_per_second);
  clock_for_testing_.store(now);
}

void internal::NoteRationedGrant() { t_rationed_grant = true; }

void internal::ChargeRationedLine(size_t bytes) {
  if (!t_rationed_grant) return;
  // Cleared so that one grant charges one line.
  t_rationed_grant = false;
  g_shared_budget.Charge(bytes);
}

}  // namespace base
