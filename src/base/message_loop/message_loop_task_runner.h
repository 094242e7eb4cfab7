/*
 * Passes posted tasks on to the loop's shared incoming queue; the two post methods differ only in
 * the last argument, which tells the queue whether a nested run may take the task.
 */
#pragma once

#include <atomic>
#include <utility>

#include "base/message_loop/incoming_task_queue.h"
#include "base/message_loop/task_runner.h"
#include "base/threading/platform_thread.h"

namespace base::internal {

// Posts to one message loop. Shared by the loop and by whoever posts to it; any thread.
class MessageLoopTaskRunner final : public SingleThreadTaskRunner {
 public:
  explicit MessageLoopTaskRunner(scoped_refptr<IncomingTaskQueue> incoming_queue)
      : incoming_queue_(std::move(incoming_queue)) {}

  void BindToCurrentThread() { bound_thread_id_ = PlatformThread::CurrentId(); }

  bool PostDelayedTask(const tracked_objects::Location& from_here, Closure task,
                       TimeDelta delay) override {
    return incoming_queue_->AddToIncomingQueue(from_here, std::move(task), delay, true);
  }

  bool PostNonNestableDelayedTask(const tracked_objects::Location& from_here, Closure task,
                                  TimeDelta delay) override {
    return incoming_queue_->AddToIncomingQueue(from_here, std::move(task), delay, false);
  }

  // False on every thread until BindToCurrentThread() has stored an id.
  bool RunsTasksOnCurrentThread() const override {
    return bound_thread_id_ == PlatformThread::CurrentId();
  }

 private:
  ~MessageLoopTaskRunner() override = default;

  const scoped_refptr<IncomingTaskQueue> incoming_queue_;
  // Atomic because other threads may compare it while the loop's thread binds.
  std::atomic<PlatformThreadId> bound_thread_id_{kInvalidThreadId};
};

}  // namespace base::internal
