#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/tracking/snapshots.h"
#include "base/tracking/tracked_time.h"

namespace tracked_objects {

class ThreadData;

namespace internal {

// A figure that one thread keeps and others may look at. Updates are a plain load and store: a
// reset by another thread may get lost, which is cheaper than a locked instruction for each task.
class Figure {
 public:
  constexpr explicit Figure(int32_t value = 0) : value_(value) {}

  int32_t Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(int32_t value) { value_.store(value, std::memory_order_relaxed); }

  // Stops at the maximum. Gives the new value.
  int32_t Increment() {
    int32_t value = Get();
    if (value < std::numeric_limits<int32_t>::max()) Set(++value);
    return value;
  }
  void Add(int32_t amount) { Set(WrappingAdd(Get(), amount)); }
  void RaiseTo(int32_t value) {
    if (value > Get()) Set(value);
  }

 private:
  std::atomic<int32_t> value_;
};

}  // namespace internal

// A place in the code and the thread that posted from it.
class BirthOnThread {
 public:
  BirthOnThread(const Location& location, const ThreadData& birth_thread)
      : location_(location), birth_thread_(&birth_thread) {}

  const Location& location() const { return location_; }
  const ThreadData* birth_thread() const { return birth_thread_; }

 private:
  const Location location_;
  const ThreadData* const birth_thread_;
};

// How many tasks were posted there. Owned and counted by the posting thread's record.
class Births : public BirthOnThread {
 public:
  using BirthOnThread::BirthOnThread;

  int32_t birth_count() const { return birth_count_.Get(); }
  void RecordBirth() { birth_count_.Increment(); }

 private:
  internal::Figure birth_count_{1};
};

// The running totals at the end of one profiling phase.
struct DeathDataPhaseSnapshot {
  int profiling_phase;
  DeathDataSnapshot death_data;
  std::unique_ptr<const DeathDataPhaseSnapshot> previous;
};

// The runs, on one thread, of the tasks of one Births. Owned and counted by that thread's record,
// whose map lock guards the two operations on phases.
class DeathData {
 public:
  // A run becomes the phase's sample with equal chance, which `random_number` decides.
  void RecordDeath(int32_t queue_duration, int32_t run_duration, uint32_t random_number);

  void OnProfilingPhaseCompleted(int profiling_phase);

  // The figures of each phase on its own, newest first.
  std::vector<std::pair<int, DeathDataSnapshot>> ByPhase(int current_phase) const;

 private:
  DeathDataSnapshot Totals() const;

  internal::Figure count_;
  internal::Figure sample_probability_count_;
  internal::Figure run_duration_sum_;
  internal::Figure queue_duration_sum_;
  internal::Figure run_duration_max_;
  internal::Figure queue_duration_max_;
  internal::Figure run_duration_sample_;
  internal::Figure queue_duration_sample_;
  std::unique_ptr<const DeathDataPhaseSnapshot> last_phase_snapshot_;
};

}  // namespace tracked_objects
