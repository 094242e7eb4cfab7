#include "base/log_rate_limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/log_capture.h"

namespace base {
namespace {

using testing::HasSubstr;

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

TEST(LogBudget, LetsLinesThroughUntilTheirBytesFillTheSecond) {
  LogBudget budget(1000);
  EXPECT_TRUE(budget.AllowAt(5));
  budget.ChargeAt(5, 600);
  EXPECT_TRUE(budget.AllowAt(5));
  budget.ChargeAt(5, 600);
  EXPECT_FALSE(budget.AllowAt(5));
  EXPECT_FALSE(budget.AllowAt(4)) << "an earlier second opens nothing";
  EXPECT_EQ(budget.refused(), 2u);

  EXPECT_TRUE(budget.AllowAt(6));
  budget.ChargeAt(5, 999) /* finished late: counts now */;
  EXPECT_TRUE(budget.AllowAt(6));
  budget.ChargeAt(6, 1);
  EXPECT_FALSE(budget.AllowAt(6));
}

std::atomic<uint32_t> g_second = 100;

// Two statements as a flood of two kinds of datagram would reach them.
bool FirstKind(int i) {
  const bool written = WITHIN_STRANGER_LOG_RATE();
  LOG_IF(INFO, written) << "first kind " << i << std::string(100, '.');
  return written;
}
bool SecondKind(int i) {
  const bool written = WITHIN_STRANGER_LOG_RATE();
  LOG_IF(INFO, written) << "second kind " << i << std::string(100, '.');
  return written;
}
bool ThirdKind() {
  const bool written = WITHIN_STRANGER_LOG_RATE();
  LOG_IF(INFO, written) << "third kind";
  return written;
}
// A line about an authenticated peer, which has only its own allowance.
bool PeersLine(int i) {
  const bool written = WITHIN_LOG_RATE();
  LOG_IF(WARNING, written) << "forged sender " << i << std::string(100, '.');
  return written;
}

TEST(LogBudget, AllRationedStatementsShareIt) {
  constexpr uint32_t kBudget = 1000;
  LogBudget::Shared().SetForTesting(kBudget, [] { return g_second.load(); });
  const test::LogCapture log;
  int first = 0, second = 0;
  for (int i = 0; i < 100; ++i) {
    first += FirstKind(i);
    second += SecondKind(i);
  }
  size_t bytes = 0, longest = 0;
  for (const auto& line : log.lines()) {
    const size_t size = line.prefix.size() + line.message.size() + 1;
    bytes += size;
    longest = std::max(longest, size);
  }
  EXPECT_LE(bytes, kBudget + longest) << "the line that fills the second is the last one";
  EXPECT_GE(bytes, kBudget);
  EXPECT_LT(first + second, 2 * static_cast<int>(LogRateLimiter::kLinesPerSecond))
      << "each statement alone would have written its ten";
  const uint64_t refused = LogBudget::Shared().refused();
  EXPECT_GT(refused, 0u);

  int peers = 0;
  for (int i = 0; i < 100; ++i) peers += PeersLine(i);
  EXPECT_GE(peers, static_cast<int>(LogRateLimiter::kLinesPerSecond))
      << "the spent budget hides no line that joined it by no choice of its own";
  EXPECT_EQ(LogBudget::Shared().refused(), refused);
  EXPECT_EQ(log.Count("forged sender"), peers);

  const size_t before = log.lines().size();
  ++g_second;
  EXPECT_TRUE(ThirdKind()) << "a new second has room again";
  const auto lines = log.lines();
  ASSERT_GT(lines.size(), before + 1);
  EXPECT_EQ(lines[before].severity, logging::kWarning);
  EXPECT_THAT(lines[before].message, HasSubstr("log lines that strangers' datagrams caused were "
                                               "left out"));
}

}  // namespace
}  // namespace base
