#pragma once

#include "base/location.h"
#include "base/time/time.h"
#include "base/tracking/tracked_time.h"

namespace tracked_objects {
class Births;
}

namespace base {

// What task tracking carries from the post of a task to its run.
struct TrackingInfo {
  TrackingInfo() = default;
  // Counts the birth on the calling thread.
  TrackingInfo(const tracked_objects::Location& posted_from, TimeTicks delayed_run_time);

  // Waiting out its delay does not count as time in the queue.
  tracked_objects::TrackedTime EffectiveTimePosted() const {
    return delayed_run_time.is_null() ? time_posted
                                      : tracked_objects::TrackedTime(delayed_run_time);
  }

  // Null when tracking was off.
  tracked_objects::Births* birth_tally = nullptr;
  tracked_objects::TrackedTime time_posted;
  // Null for an immediate task.
  TimeTicks delayed_run_time;
};

}  // namespace base
