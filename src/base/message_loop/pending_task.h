#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/time/time.h"
#include "base/tracking/tracking_info.h"

namespace base {

// A task between its post and its run.
struct PendingTask : TrackingInfo {
  PendingTask() = default;
  PendingTask(const tracked_objects::Location& posted_from, Closure task,
              TimeTicks delayed_run_time = {}, bool nestable = true)
      : TrackingInfo(posted_from, delayed_run_time),
        task(std::move(task)),
        posted_from(posted_from),
        nestable(nestable) {}

  // The lesser task runs later, so that the top of a max-heap is the one to run first.
  bool operator<(const PendingTask& other) const {
    if (delayed_run_time != other.delayed_run_time) {
      return delayed_run_time > other.delayed_run_time;
    }
    return sequence_number > other.sequence_number;
  }

  Closure task;
  tracked_objects::Location posted_from;
  int64_t sequence_number = 0;
  bool nestable = true;
};

// Tasks in first-in, first-out order. It is a ring that keeps its room, so a steady flow of tasks
// allocates nothing.
class TaskQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void Push(PendingTask&& task);
  // The queue must not be empty.
  PendingTask Pop();

  void Swap(TaskQueue* other);

 private:
  PendingTask& At(size_t index) { return slots_[(head_ + index) & (slots_.size() - 1)]; }
  void Grow();

  // None, or a power of two.
  std::vector<PendingTask> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// Tasks by their run time, and then in the order they were posted.
class DelayedTaskQueue {
 public:
  bool empty() const { return heap_.empty(); }
  const PendingTask& top() const { return heap_.front(); }

  void Push(PendingTask&& task);
  // The queue must not be empty.
  PendingTask Pop();

 private:
  std::vector<PendingTask> heap_;
};

}  // namespace base
