#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/metrics/histogram.h"

namespace base {

// The process's histograms by name. It owns them and never frees one; any thread.
class StatisticsRecorder {
 public:
  StatisticsRecorder() = delete;

  // Whether anything collects the histograms. Nothing does.
  static bool IsActive() { return false; }

  // Null when there is none.
  static HistogramBase* FindHistogram(const std::string& name);

  template <typename Kind, typename... Args>
  static HistogramBase* FindOrCreate(const std::string& name, Args&&... args) {
    if (HistogramBase* existing = FindHistogram(name)) return existing;
    return Register(std::make_unique<Kind>(name, std::forward<Args>(args)...));
  }

 private:
  // Gives the earlier histogram when another thread took the name first.
  static HistogramBase* Register(std::unique_ptr<HistogramBase> histogram);
};

}  // namespace base
