#pragma once

#include <chrono>
#include <cstdint>

// A stopwatch that logs its time when it ends, unless that stayed below the threshold. A local
// variable of the code that it measures.
class TimeMeasure {
 public:
  // `name` must be a string literal.
  explicit TimeMeasure(const char* name, int64_t threshold_micro = 0)
      : name_(name), threshold_micro_(threshold_micro) {}
  TimeMeasure(const TimeMeasure&) = delete;
  TimeMeasure& operator=(const TimeMeasure&) = delete;
  ~TimeMeasure();

  int64_t elapsed_micro() const;

 private:
  const char* const name_;
  const int64_t threshold_micro_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};
