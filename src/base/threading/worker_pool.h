#pragma once

#include "base/callback.h"
#include "base/location.h"

namespace base {

// The process's pool of anonymous threads, for tasks that need no particular thread and no order.
class WorkerPool {
 public:
  WorkerPool() = delete;

  // False, and the task is dropped, once the pool is shut down. Slow tasks are treated alike.
  static bool PostTask(const tracked_objects::Location& from_here, Closure task, bool task_is_slow);

  static bool RunsTasksOnCurrentThread();

  // Waits for the running tasks; those still queued never run.
  static void ShutDownCleanly();
};

}  // namespace base
