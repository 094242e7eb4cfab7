#pragma once

#include <memory>
#include <utility>

#include "base/callback.h"
#include "base/location.h"
#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

class TaskRunner;

struct TaskRunnerTraits {
  static void Destruct(const TaskRunner* task_runner);
};

// Takes tasks from any thread. It may outlive whatever runs them: a post then returns false and
// releases the task on the posting thread.
class TaskRunner : public RefCountedThreadSafe<TaskRunner, TaskRunnerTraits> {
 public:
  bool PostTask(const tracked_objects::Location& from_here, Closure task) {
    return PostDelayedTask(from_here, std::move(task), TimeDelta());
  }
  virtual bool PostDelayedTask(const tracked_objects::Location& from_here, Closure task,
                               TimeDelta delay) = 0;

  virtual bool RunsTasksOnCurrentThread() const = 0;

  // Runs `task` there and then `reply` on the calling thread, which must have a loop. Both are
  // released on the calling thread, or never if either loop ends on the way.
  bool PostTaskAndReply(const tracked_objects::Location& from_here, Closure task, Closure reply);

 protected:
  friend struct TaskRunnerTraits;

  virtual ~TaskRunner() = default;

  // Called when the last reference goes; deletes the runner.
  virtual void OnDestruct() const;
};

// Runs its tasks one at a time, in the order they were posted.
class SequencedTaskRunner : public TaskRunner {
 public:
  using Disposer = void (*)(const void* object);

  // A non-nestable task never runs inside another task.
  bool PostNonNestableTask(const tracked_objects::Location& from_here, Closure task) {
    return PostNonNestableDelayedTask(from_here, std::move(task), TimeDelta());
  }
  virtual bool PostNonNestableDelayedTask(const tracked_objects::Location& from_here, Closure task,
                                          TimeDelta delay) = 0;

  // These dispose of `object` from a non-nestable task. If that never runs, the object is leaked
  // rather than destroyed on the wrong thread.
  template <typename T>
  bool DeleteSoon(const tracked_objects::Location& from_here, std::unique_ptr<T> object) {
    const Disposer deleter = [](const void* p) { delete static_cast<const T*>(p); };
    return DeleteSoonInternal(from_here, deleter, object.release());
  }
  template <typename T>
  bool ReleaseSoon(const tracked_objects::Location& from_here, const T* object) {
    const Disposer releaser = [](const void* p) { static_cast<const T*>(p)->Release(); };
    return ReleaseSoonInternal(from_here, releaser, object);
  }

  bool DeleteSoonInternal(const tracked_objects::Location& from_here, Disposer deleter,
                          const void* object);
  bool ReleaseSoonInternal(const tracked_objects::Location& from_here, Disposer releaser,
                           const void* object) {
    return DeleteSoonInternal(from_here, releaser, object);
  }

 protected:
  ~SequencedTaskRunner() override = default;
};

// Runs all its tasks on one thread.
class SingleThreadTaskRunner : public SequencedTaskRunner {
 protected:
  ~SingleThreadTaskRunner() override = default;
};

}  // namespace base
