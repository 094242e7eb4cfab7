#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/memory/ref_counted.h"
#include "base/message_loop/pending_task.h"
#include "base/synchronization/condition_variable.h"
#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

// Starts a worker whenever more tasks are queued than workers are idle, and lets a worker end once
// it has been idle for `idle_time`. Shared by its user and its workers; any thread.
class PosixDynamicThreadPool : public RefCountedThreadSafe<PosixDynamicThreadPool> {
 public:
  // Workers are named "<name_prefix>/<thread id>".
  PosixDynamicThreadPool(std::string name_prefix, TimeDelta idle_time);

  // Whether the calling thread is a worker of any pool.
  static bool IsWorkerThread();

  // False, and the task is dropped, after Terminate.
  bool PostTask(const tracked_objects::Location& from_here, Closure task);

  // Workers end at their next wait; with `blocking` this waits for them.
  void Terminate(bool blocking);

  // For the workers. A task with a null closure tells its worker to end.
  PendingTask WaitForTask();
  void NotifyWorkerIsGoingAway(PlatformThreadHandle worker);
  void CleanUpThreads();

  void WaitForWorkersForTesting(size_t live, size_t idle);

 private:
  friend class RefCountedThreadSafe<PosixDynamicThreadPool>;

  ~PosixDynamicThreadPool();

  void AddTaskLocked(PendingTask&& task);
  void StartWorkerLocked();
  void OnWorkersChangedLocked();

  const std::string name_prefix_;
  const TimeDelta idle_time_;

  // Guards everything below.
  Lock lock_;
  ConditionVariable tasks_available_{&lock_};
  size_t idle_workers_ = 0;
  bool cleanup_pending_ = false;
  TaskQueue pending_tasks_;
  bool terminated_ = false;
  // These still have to be joined.
  std::vector<PlatformThreadHandle> ended_workers_;
  std::vector<PlatformThreadHandle> live_workers_;
  ConditionVariable* idle_count_condition_ = nullptr;
};

}  // namespace base
