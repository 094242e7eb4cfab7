/*
 * Accumulates run and queue durations and splits them by profiling phase. RecordDeath() updates
 * running figures, and completing a phase pushes their totals onto a linked list of snapshots.
 * ByPhase() walks that list from the newest and subtracts neighbours to recover each phase's own
 * counts and sums.
 */
#include "base/tracking/tallies.h"

#include "base/logging.h"

namespace tracked_objects {
namespace {

// Maxima and samples start afresh in each phase; counts and sums run on.
DeathDataSnapshot Difference(DeathDataSnapshot newer, const DeathDataSnapshot& older) {
  newer.count = WrappingSub(newer.count, older.count);
  newer.run_duration_sum = WrappingSub(newer.run_duration_sum, older.run_duration_sum);
  newer.queue_duration_sum = WrappingSub(newer.queue_duration_sum, older.queue_duration_sum);
  return newer;
}

}  // namespace

void DeathData::RecordDeath(int32_t queue_duration, int32_t run_duration, uint32_t random_number) {
  count_.Increment();
  const int32_t sample_probability_count = sample_probability_count_.Increment();
  CHECK_GT(sample_probability_count, 0);

  queue_duration_sum_.Add(queue_duration);
  run_duration_sum_.Add(run_duration);
  queue_duration_max_.RaiseTo(queue_duration);
  run_duration_max_.RaiseTo(run_duration);
  // The nth run of a phase replaces the sample with a chance of about 1 in n. The first always
  // does, as any number modulo 1 is 0. The check above also rules out a zero divisor.
  if (random_number % static_cast<uint32_t>(sample_probability_count) == 0) {
    queue_duration_sample_.Set(queue_duration);
    run_duration_sample_.Set(run_duration);
  }
}

void DeathData::OnProfilingPhaseCompleted(int profiling_phase) {
  // Totals are taken before the maxima are cleared below, or the phase would lose them. The new
  // snapshot takes over the older chain before it becomes the head.
  last_phase_snapshot_ = std::make_unique<DeathDataPhaseSnapshot>(
      DeathDataPhaseSnapshot{profiling_phase, Totals(), std::move(last_phase_snapshot_)});
  sample_probability_count_.Set(0);
  run_duration_max_.Set(0);
  queue_duration_max_.Set(0);
}

std::vector<std::pair<int, DeathDataSnapshot>> DeathData::ByPhase(int current_phase) const {
  std::vector<std::pair<int, DeathDataSnapshot>> phases{{current_phase, Totals()}};
  for (const auto* older = last_phase_snapshot_.get(); older; older = older->previous.get()) {
    // The last entry holds running totals until the next older ones are subtracted: counts of 5
    // now and 3 at the previous phase's end give 2 and 3.
    phases.back().second = Difference(phases.back().second, older->death_data);
    phases.emplace_back(older->profiling_phase, older->death_data);
  }
  return phases;
}

DeathDataSnapshot DeathData::Totals() const {
  return {
      .count = count_.Get(),
      .run_duration_sum = run_duration_sum_.Get(),
      .run_duration_max = run_duration_max_.Get(),
      .run_duration_sample = run_duration_sample_.Get(),
      .queue_duration_sum = queue_duration_sum_.Get(),
      .queue_duration_max = queue_duration_max_.Get(),
      .queue_duration_sample = queue_duration_sample_.Get(),
  };
}

}  // namespace tracked_objects
