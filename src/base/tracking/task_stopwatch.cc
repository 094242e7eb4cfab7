/*
 * Links a thread's running stopwatches through its record, so they must stop in the reverse order
 * of their starts.
 */
#include "base/tracking/task_stopwatch.h"

#include <utility>

#include "base/tracking/thread_data.h"

namespace tracked_objects {

void TaskStopwatch::Start() {
  start_time_ = ThreadData::Now();
  thread_data_ = ThreadData::Get();
  if (thread_data_) parent_ = std::exchange(thread_data_->current_stopwatch_, this);
}

void TaskStopwatch::Stop() {
  const TrackedTime end_time = ThreadData::Now();
  if (!start_time_.is_null() && !end_time.is_null()) wall_clock_duration_ = end_time - start_time_;
  if (!thread_data_) return;
  thread_data_->current_stopwatch_ = parent_;
  // The whole duration, inner runs included: of 10 ms around 4 ms, 6 remain.
  if (parent_) parent_->excluded_duration_ += wall_clock_duration_;
  parent_ = nullptr;
}

}  // namespace tracked_objects
