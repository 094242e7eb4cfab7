#pragma once

#include <cstdint>

#include "base/tracking/tracked_time.h"

namespace tracked_objects {

class ThreadData;

// Times one run, on the stack of the thread that runs it. Stopwatches nest, and the time of an
// inner one does not count for the one around it.
class TaskStopwatch {
 public:
  TaskStopwatch() = default;
  TaskStopwatch(const TaskStopwatch&) = delete;
  TaskStopwatch& operator=(const TaskStopwatch&) = delete;

  void Start();
  void Stop();

  TrackedTime StartTime() const { return start_time_; }
  int32_t RunDurationMs() const {
    return WrappingSub(wall_clock_duration_.InMilliseconds(), excluded_duration_.InMilliseconds());
  }

  // Null when tracking had not begun at the start.
  ThreadData* thread_data() const { return thread_data_; }

 private:
  TrackedTime start_time_;
  Duration wall_clock_duration_;
  ThreadData* thread_data_ = nullptr;
  Duration excluded_duration_;
  TaskStopwatch* parent_ = nullptr;
};

}  // namespace tracked_objects
