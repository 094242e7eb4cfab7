#include "base/log_rate_limiter.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LogRateLimiter, GivesEachSecondOneAllowance) {
  LogRateLimiter limiter;
  const auto allowed_at = [&](uint32_t second) {
    uint32_t lines = 0;
    for (int i = 0; i < 1000; ++i) lines += limiter.AllowAt(second);
    return lines;
  };
  EXPECT_EQ(allowed_at(7), LogRateLimiter::kLinesPerSecond);
  EXPECT_EQ(allowed_at(8), LogRateLimiter::kLinesPerSecond);
  EXPECT_EQ(allowed_at(7), 0u) << "a thread that read the clock earlier opens no new allowance";
}

}  // namespace
}  // namespace base
