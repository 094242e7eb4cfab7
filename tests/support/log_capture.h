#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"

namespace test {

// Collects the log lines of every thread while it exists, in place of writing them. FATAL lines
// pass, and abort as ever. One at a time.
class LogCapture {
 public:
  struct Line {
    int severity;
    std::string prefix;
    // Without the final newline.
    std::string message;
  };

  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;

  // How many messages contain `text`.
  int Count(std::string_view text) const;

 private:
  const logging::LogMessageHandler previous_handler_;
};

// For a test that reads lines that datagrams not yet authenticated cause: they draw on the
// strangers' budget, which lets through only 10 KiB a second. The budget is lifted while this
// lives.
class UnbudgetedStrangerLines {
 public:
  UnbudgetedStrangerLines();
  UnbudgetedStrangerLines(const UnbudgetedStrangerLines&) = delete;
  UnbudgetedStrangerLines& operator=(const UnbudgetedStrangerLines&) = delete;
  ~UnbudgetedStrangerLines();

 private:
  const uint32_t previous_;
};

}  // namespace test
