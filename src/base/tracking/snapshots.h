#pragma once

// Plain copies of what task tracking has counted. Durations are in milliseconds.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/process/process_handle.h"

namespace tracked_objects {

struct LocationSnapshot {
  std::string file_name;
  std::string function_name;
  int line_number = -1;
};

struct BirthOnThreadSnapshot {
  LocationSnapshot location;
  std::string thread_name;
};

struct DeathDataSnapshot {
  int32_t count = -1;
  int32_t run_duration_sum = -1;
  int32_t run_duration_max = -1;
  int32_t run_duration_sample = -1;
  int32_t queue_duration_sum = -1;
  int32_t queue_duration_max = -1;
  int32_t queue_duration_sample = -1;

  bool operator==(const DeathDataSnapshot&) const = default;
};

// The tasks that one place on one thread posted and one thread ran.
struct TaskSnapshot {
  BirthOnThreadSnapshot birth;
  DeathDataSnapshot death_data;
  // "Still_Alive" for tasks that have not run yet.
  std::string death_thread_name;
};

struct ProcessDataPhaseSnapshot {
  std::vector<TaskSnapshot> tasks;
};

struct ProcessDataSnapshot {
  std::map<int, ProcessDataPhaseSnapshot> phased_snapshots;
  pid_t process_id = base::GetCurrentProcId();
};

}  // namespace tracked_objects
