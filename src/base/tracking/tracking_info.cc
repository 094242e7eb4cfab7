/*
 * Tallies a task's post, then reads the clock, so an immediate task's queue time leaves the tally
 * out.
 */
#include "base/tracking/tracking_info.h"

#include "base/tracking/thread_data.h"

namespace base {

TrackingInfo::TrackingInfo(const tracked_objects::Location& posted_from, TimeTicks delayed_run_time)
    : birth_tally(tracked_objects::ThreadData::TallyABirthIfActive(posted_from)),
      time_posted(tracked_objects::ThreadData::Now()),
      delayed_run_time(delayed_run_time) {}

}  // namespace base
