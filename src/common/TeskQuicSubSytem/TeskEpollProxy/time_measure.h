#pragma once

#include <chrono>
#include <cstdint>

// A stopwatch on the monotonic clock, started when it is made. A local variable of the code that it
// measures, which writes the time into its own line.
class TimeMeasure {
 public:
  // `name` must be a string literal.
  explicit TimeMeasure(const char* name) : name_(name) {}
  TimeMeasure(const TimeMeasure&) = delete;
  TimeMeasure& operator=(const TimeMeasure&) = delete;

  const char* name() const { return name_; }
  int64_t elapsed_micro() const;

 private:
  const char* const name_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
