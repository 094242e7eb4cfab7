#include "common/TeskQuicSubSytem/TeskEpollProxy/time_measure.h"

#include "base/logging.h"

TimeMeasure::~TimeMeasure() {
  const int64_t elapsed = elapsed_micro();
  LOG_IF(INFO, elapsed >= threshold_micro_) << name_ << " cost us:" << elapsed;
}

int64_t TimeMeasure::elapsed_micro() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}
