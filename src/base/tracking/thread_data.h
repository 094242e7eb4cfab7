#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>

#include "base/location.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_local_storage.h"
#include "base/tracking/alternate_time_source.h"
#include "base/tracking/snapshots.h"
#include "base/tracking/tallies.h"
#include "base/tracking/task_stopwatch.h"
#include "base/tracking/tracking_info.h"

namespace tracked_objects {

// One thread's count of the tasks it posted and ran. Tracking starts when the first thread is
// named. Records stay on a process-wide list for good; that of an unnamed thread passes to another
// when its thread ends. Only the owning thread writes a record's maps, so it reads them unlocked.
class ThreadData {
 public:
  enum class Status : int32_t { kUninitialized, kDormant, kDeactivated, kProfilingActive };

  static void Initialize();
  static void InitializeAndSetTrackingStatus(Status status);
  static Status status();
  static bool TrackingStatus() { return status() > Status::kDeactivated; }

  // Gives the calling thread a record of this name, unless it has one.
  static void InitializeThreadContext(const std::string& name);

  // The calling thread's record, made on demand. Null before Initialize().
  static ThreadData* Get();

  static ThreadData* first();
  ThreadData* next() const { return next_; }
  const std::string& thread_name() const { return thread_name_; }

  // Null while tracking is off.
  static Births* TallyABirthIfActive(const Location& location);

  // Each does nothing for a task that was posted, or a stopwatch started, with tracking off.
  static void TallyRunOnNamedThreadIfTracking(const base::TrackingInfo& task,
                                              const TaskStopwatch& stopwatch);
  static void TallyRunOnWorkerThreadIfTracking(const Births* births, TrackedTime time_posted,
                                               const TaskStopwatch& stopwatch);
  static void TallyRunInAScopedRegionIfTracking(const Births* births,
                                                const TaskStopwatch& stopwatch);

  // Null, without reading a clock, while tracking is off or with --profiler-timing=0.
  static TrackedTime Now();
  static void SetAlternateTimeSource(NowFunction function);
  static void EnableProfilerTiming();

  // Threads keep running meanwhile, so the figures may be slightly inconsistent.
  static void Snapshot(int current_profiling_phase, ProcessDataSnapshot* snapshot);
  static void OnProfilingPhaseCompleted(int profiling_phase);

  // For tests: forgets every record. With `leak`, tasks that are still queued may yet run.
  static void ShutdownSingleThreadedCleanup(bool leak);
  static void EnsureCleanupWasCalled(int major_threads_shutdown_count);

 private:
  friend class TaskStopwatch;

  struct LocationHash {
    size_t operator()(const Location& location) const noexcept {
      return reinterpret_cast<uintptr_t>(location.file_name()) * 31 + location.line_number();
    }
  };

  // Posts less runs.
  using BirthBalances = std::map<const Births*, int64_t>;

  ThreadData(std::string name, int worker_thread_number);

  static ThreadData* CreateAndList(std::string name, int worker_thread_number);
  static ThreadData* TakeWorkerRecord();
  static void OnThreadTermination(void* thread_data);
  void OnThreadTerminationCleanup();

  Births* TallyABirth(const Location& location);
  void TallyADeath(const Births& births, int32_t queue_duration, const TaskStopwatch& stopwatch);

  void SnapshotExecutedTasks(int current_profiling_phase, ProcessDataSnapshot* snapshot,
                             BirthBalances* balances);

  // Holds each thread's record.
  static constinit inline base::ThreadLocalStorage::StaticSlot tls_index_;
  static constinit inline std::atomic<Status> status_{Status::kUninitialized};
  static constinit inline std::atomic<NowFunction> now_function_{nullptr};
  // An alternate source need not count time, so its readings on two threads do not compare.
  static constexpr bool now_function_is_time_ = false;

  ThreadData* next_ = nullptr;
  ThreadData* next_retired_worker_ = nullptr;
  const std::string thread_name_;
  // Zero for a named thread.
  const int worker_thread_number_;
  std::unordered_map<Location, Births, LocationHash> birth_map_;
  std::map<const Births*, DeathData> death_map_;
  // Held by the owner to insert, and by other threads to read.
  base::Lock map_lock_;
  uint32_t random_number_ = 0;
  int incarnation_count_for_pool_ = -1;
  TaskStopwatch* current_stopwatch_ = nullptr;
};

}  // namespace tracked_objects
