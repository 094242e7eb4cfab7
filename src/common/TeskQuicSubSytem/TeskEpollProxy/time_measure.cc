#include "common/TeskQuicSubSytem/TeskEpollProxy/time_measure.h"

int64_t TimeMeasure::elapsed_micro() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
}
