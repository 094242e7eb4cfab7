/*
 * Counts the tasks each thread posts and runs, and joins the counts into a process-wide snapshot.
 * A post adds to a Births in the poster's record, and the task carries the pointer to it. The run
 * then adds to a DeathData under that pointer, in the record of the thread that ran it. Snapshot()
 * matches the two sides by pointer, so a birth entry must stay in its map as long as its record
 * lives. list_lock_ and a record's map_lock_ are not held together here.
 */
#include "base/tracking/thread_data.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "base/command_line.h"
#include "base/lazy_instance.h"
#include "base/logging.h"

namespace tracked_objects {
namespace {

using Status = ThreadData::Status;

enum class ProfilerTiming { kUndecided, kEnabled, kDisabled };

// The process's records. The lock guards the rest.
struct RecordList {
  base::Lock list_lock_;
  ThreadData* all_thread_data_list_head_ = nullptr;
  ThreadData* first_retired_worker_ = nullptr;
  int worker_thread_data_creation_count_ = 0;
  int cleanup_count_ = 0;
  // Advances whenever the list starts afresh, which tells the records of an earlier list apart.
  int incarnation_counter_ = 0;
  std::vector<ThreadData*> abandoned_lists_;
};

constinit base::LeakyLazyInstance<RecordList> g_records;
constinit std::atomic<ProfilerTiming> g_profiler_timing_enabled{ProfilerTiming::kUndecided};

// Until the command line exists the answer is yes and nothing is stored, so a later call still
// reads the switch.
bool IsProfilerTimingEnabled() {
  ProfilerTiming timing = g_profiler_timing_enabled.load(std::memory_order_relaxed);
  if (timing == ProfilerTiming::kUndecided && base::CommandLine::InitializedForCurrentProcess()) {
    const bool off =
        base::CommandLine::ForCurrentProcess()->GetSwitchValueASCII("profiler-timing") == "0";
    timing = off ? ProfilerTiming::kDisabled : ProfilerTiming::kEnabled;
    g_profiler_timing_enabled.store(timing, std::memory_order_relaxed);
  }
  return timing != ProfilerTiming::kDisabled;
}

// A few bits that differ from one object to the next.
template <typename T>
uint32_t AddressBits(const T* object) {
  // Dividing by the size gives neighbours in an array consecutive numbers: at 64 bytes each,
  // addresses 640 and 704 give 10 and 11.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object) / sizeof(T));
}

BirthOnThreadSnapshot SnapshotOf(const BirthOnThread& birth) {
  const Location& location = birth.location();
  return {{location.file_name(), location.function_name(), location.line_number()},
          birth.birth_thread()->thread_name()};
}

}  // namespace

ThreadData::ThreadData(std::string name, int worker_thread_number)
    : thread_name_(std::move(name)), worker_thread_number_(worker_thread_number) {
  random_number_ = AddressBits(this) ^ (Now() - TrackedTime()).InMilliseconds();
}

void ThreadData::Initialize() {
  if (status() > Status::kDormant) return;
  RecordList& records = g_records.Get();
  const base::AutoLock lock(records.list_lock_);
  // Another thread may have finished the set-up between the first check and the lock. A second
  // pass would advance the incarnation and cut its records off from the worker pool.
  if (status() > Status::kDormant) return;
  if (const NowFunction function = GetAlternateTimeSource()) SetAlternateTimeSource(function);
  if (!tls_index_.initialized()) tls_index_.Initialize(&OnThreadTermination);
  ++records.incarnation_counter_;
  // Comes last: the first check above skips the lock, and a thread that sees this status must find
  // the slot ready.
  status_ = Status::kProfilingActive;
}

void ThreadData::InitializeAndSetTrackingStatus(Status status) {
  Initialize();
  status_ = std::min(status, Status::kProfilingActive);
}

Status ThreadData::status() { return status_.load(std::memory_order_acquire); }

void ThreadData::InitializeThreadContext(const std::string& name) {
  Initialize();
  if (!tls_index_.Get()) tls_index_.Set(CreateAndList(name, 0));
}

ThreadData* ThreadData::Get() {
  if (!tls_index_.initialized()) return nullptr;
  if (void* record = tls_index_.Get()) return static_cast<ThreadData*>(record);
  ThreadData* record = TakeWorkerRecord();
  tls_index_.Set(record);
  return record;
}

ThreadData* ThreadData::first() {
  RecordList& records = g_records.Get();
  const base::AutoLock lock(records.list_lock_);
  return records.all_thread_data_list_head_;
}

ThreadData* ThreadData::CreateAndList(std::string name, int worker_thread_number) {
  auto* record = new ThreadData(std::move(name), worker_thread_number);
  RecordList& records = g_records.Get();
  const base::AutoLock lock(records.list_lock_);
  record->incarnation_count_for_pool_ = records.incarnation_counter_;
  // The old head becomes next_. Records join only in front, so a walk that has already begun is
  // undisturbed.
  record->next_ = std::exchange(records.all_thread_data_list_head_, record);
  return record;
}

ThreadData* ThreadData::TakeWorkerRecord() {
  int thread_number = 0;
  {
    RecordList& records = g_records.Get();
    const base::AutoLock lock(records.list_lock_);
    // A reused record keeps its name and counts, so the figures of several threads in turn add up
    // under one worker name.
    if (ThreadData* retired = records.first_retired_worker_) {
      records.first_retired_worker_ = std::exchange(retired->next_retired_worker_, nullptr);
      return retired;
    }
    thread_number = ++records.worker_thread_data_creation_count_;
  }
  // The lock is free again here, as CreateAndList() takes it itself.
  CHECK_GT(thread_number, 0);
  return CreateAndList("WorkerThread-" + std::to_string(thread_number), thread_number);
}

void ThreadData::OnThreadTermination(void* thread_data) {
  static_cast<ThreadData*>(thread_data)->OnThreadTerminationCleanup();
}

void ThreadData::OnThreadTerminationCleanup() {
  RecordList& records = g_records.Get();
  const base::AutoLock lock(records.list_lock_);
  // A record stamped before a cleanup must not enter the pool of the new list.
  if (incarnation_count_for_pool_ != records.incarnation_counter_) return;
  ++records.cleanup_count_;
  if (worker_thread_number_ == 0) return;
  next_retired_worker_ = std::exchange(records.first_retired_worker_, this);
}

Births* ThreadData::TallyABirthIfActive(const Location& location) {
  if (!TrackingStatus()) return nullptr;
  ThreadData* record = Get();
  return record ? record->TallyABirth(location) : nullptr;
}

Births* ThreadData::TallyABirth(const Location& location) {
  if (const auto entry = birth_map_.find(location); entry != birth_map_.end()) {
    entry->second.RecordBirth();
    return &entry->second;
  }
  const base::AutoLock lock(map_lock_);
  // The pointer goes out with the task. An unordered_map keeps its elements in place when it
  // rehashes, so the pointer stays valid as the map grows.
  return &birth_map_.try_emplace(location, location, *this).first->second;
}

void ThreadData::TallyRunOnNamedThreadIfTracking(const base::TrackingInfo& task,
                                                 const TaskStopwatch& stopwatch) {
  TallyRunOnWorkerThreadIfTracking(task.birth_tally, task.EffectiveTimePosted(), stopwatch);
}

void ThreadData::TallyRunOnWorkerThreadIfTracking(const Births* births, TrackedTime time_posted,
                                                  const TaskStopwatch& stopwatch) {
  if (!births || !stopwatch.thread_data()) return;
  const TrackedTime start = stopwatch.StartTime();
  // Without a start time the wait counts as 0. Otherwise a task posted at 100 and started at 130
  // waited 30.
  const int32_t queue_duration = start.is_null() ? 0 : (start - time_posted).InMilliseconds();
  stopwatch.thread_data()->TallyADeath(*births, queue_duration, stopwatch);
}

void ThreadData::TallyRunInAScopedRegionIfTracking(const Births* births,
                                                   const TaskStopwatch& stopwatch) {
  // The start doubles as the post time, so the queue duration comes out as 0.
  TallyRunOnWorkerThreadIfTracking(births, stopwatch.StartTime(), stopwatch);
}

void ThreadData::TallyADeath(const Births& births, int32_t queue_duration,
                             const TaskStopwatch& stopwatch) {
  constexpr uint32_t kLargePrime = 2'147'483'647;
  const int32_t run_duration = stopwatch.RunDurationMs();
  random_number_ += static_cast<uint32_t>(WrappingAdd(queue_duration, run_duration)) + kLargePrime;
  random_number_ ^= AddressBits(&births);

  // With an alternate source the wait is dropped, because post and start may be read on different
  // threads. The run time is measured on one thread and stays.
  if (now_function_.load(std::memory_order_relaxed) && !now_function_is_time_) queue_duration = 0;

  auto entry = death_map_.find(&births);
  if (entry == death_map_.end()) {
    const base::AutoLock lock(map_lock_);
    entry = death_map_.try_emplace(&births).first;
  }
  entry->second.RecordDeath(queue_duration, run_duration, random_number_);
}

TrackedTime ThreadData::Now() {
  // An alternate source answers even while tracking is off, and its reading is cut to 32 bits.
  if (const NowFunction function = now_function_.load(std::memory_order_relaxed)) {
    return TrackedTime::FromMilliseconds(static_cast<int32_t>(function()));
  }
  return IsProfilerTimingEnabled() && TrackingStatus() ? TrackedTime::Now() : TrackedTime();
}

void ThreadData::SetAlternateTimeSource(NowFunction function) { now_function_ = function; }

void ThreadData::EnableProfilerTiming() { g_profiler_timing_enabled = ProfilerTiming::kEnabled; }

void ThreadData::Snapshot(int current_profiling_phase, ProcessDataSnapshot* snapshot) {
  BirthBalances balances;
  // The balances mean nothing until the walk is complete, as a task may be posted on one thread
  // and run on another: 5 posts here and 3 runs there leave 2 alive.
  for (ThreadData* record = first(); record; record = record->next()) {
    record->SnapshotExecutedTasks(current_profiling_phase, snapshot, &balances);
  }
  for (const auto& [births, balance] : balances) {
    // A task posted and run between the visits to two records can push this below zero: its run is
    // seen but its post is not.
    if (balance <= 0) continue;
    const DeathDataSnapshot waiting{static_cast<int32_t>(balance), 0, 0, 0, 0, 0, 0};
    snapshot->phased_snapshots[current_profiling_phase].tasks.push_back(
        {SnapshotOf(*births), waiting, "Still_Alive"});
  }
}

void ThreadData::SnapshotExecutedTasks(int current_profiling_phase, ProcessDataSnapshot* snapshot,
                                       BirthBalances* balances) {
  const base::AutoLock lock(map_lock_);
  for (const auto& [location, births] : birth_map_) (*balances)[&births] += births.birth_count();
  for (const auto& [births, deaths] : death_map_) {
    for (const auto& [phase, figures] : deaths.ByPhase(current_profiling_phase)) {
      if (figures.count <= 0) continue;
      (*balances)[births] -= figures.count;
      snapshot->phased_snapshots[phase].tasks.push_back(
          {SnapshotOf(*births), figures, thread_name_});
    }
  }
}

void ThreadData::OnProfilingPhaseCompleted(int profiling_phase) {
  for (ThreadData* record = first(); record; record = record->next()) {
    const base::AutoLock lock(record->map_lock_);
    for (auto& [births, deaths] : record->death_map_) {
      deaths.OnProfilingPhaseCompleted(profiling_phase);
    }
  }
}

void ThreadData::ShutdownSingleThreadedCleanup(bool leak) {
  // Must precede the lock, since Initialize() takes it too. It also makes sure that the slot
  // exists for the Set() below.
  InitializeAndSetTrackingStatus(Status::kDeactivated);
  RecordList& records = g_records.Get();
  const base::AutoLock lock(records.list_lock_);
  ThreadData* list = std::exchange(records.all_thread_data_list_head_, nullptr);
  // Threads that end after this find their stamp outdated and leave the new pool alone.
  ++records.incarnation_counter_;
  while (ThreadData* worker = records.first_retired_worker_) {
    CHECK_GT(worker->worker_thread_number_, 0);
    records.first_retired_worker_ = std::exchange(worker->next_retired_worker_, nullptr);
  }
  records.worker_thread_data_creation_count_ = 0;
  records.cleanup_count_ = 0;
  tls_index_.Set(nullptr);
  // From kDormant the next Initialize() runs in full.
  status_ = Status::kDormant;

  // Queued tasks may still point into the birth maps, so these records are kept instead of
  // deleted.
  if (leak) return records.abandoned_lists_.push_back(list);
  while (list) {
    // The record dies at the end of the pass, after next_ has been read.
    const std::unique_ptr<ThreadData> record(list);
    list = record->next_;
  }
}

void ThreadData::EnsureCleanupWasCalled(int /*major_threads_shutdown_count*/) {
  // Waits for a thread that is in the middle of its clean-up.
  const base::AutoLock lock(g_records.Get().list_lock_);
}

}  // namespace tracked_objects
