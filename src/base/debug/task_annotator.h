#pragma once

#include <cstdint>

namespace base {

struct PendingTask;

namespace debug {

// Ties the post of a task to its run, for tracing and task tracking. Each message loop has one.
// It has no state, so any thread may call it.
class TaskAnnotator {
 public:
  void DidQueueTask(const char* queue_function, const PendingTask& pending_task) const;

  // Runs the task's closure, timed and tallied.
  void RunTask(const char* queue_function, const PendingTask& pending_task) const;

 private:
  uint64_t FlowId(const PendingTask& pending_task) const;
};

}  // namespace debug
}  // namespace base
