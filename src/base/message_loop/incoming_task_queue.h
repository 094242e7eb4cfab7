#pragma once

#include <cstdint>

#include "base/memory/ref_counted.h"
#include "base/message_loop/pending_task.h"
#include "base/synchronization/lock.h"

namespace base {

class MessageLoop;

namespace internal {

// Where posted tasks wait until their loop takes them, a whole batch at a time. Shared by the loop
// and its task runner, and the only part of a loop that other threads touch.
class IncomingTaskQueue : public RefCountedThreadSafe<IncomingTaskQueue> {
 public:
  explicit IncomingTaskQueue(MessageLoop* message_loop) : message_loop_(message_loop) {}

  // False once the loop is being destroyed.
  bool AddToIncomingQueue(const tracked_objects::Location& from_here, Closure task, TimeDelta delay,
                          bool nestable);

  // The loop has a pump now, which posts may wake.
  void StartScheduling();

  // Hands every waiting task over. `work_queue` must be empty.
  void ReloadWorkQueue(TaskQueue* work_queue);

  // Drops the waiting tasks and refuses later ones.
  void WillDestroyCurrentMessageLoop();

  bool IsIdleForTesting();

 private:
  friend class RefCountedThreadSafe<IncomingTaskQueue>;

  ~IncomingTaskQueue() = default;

  void ScheduleWorkLocked();

  // Held while a post wakes the loop, and while the loop is being destroyed, so that the loop and
  // its pump outlive the wake-up. Taken before lock_, never while a post holds lock_.
  Lock schedule_lock_;
  // Guards everything below; `message_loop_` is changed only under schedule_lock_ as well.
  Lock lock_;
  TaskQueue incoming_queue_;
  MessageLoop* message_loop_;
  int64_t next_sequence_number_ = 0;
  // Set from a wake-up until the loop finds this queue empty; until then it needs no other.
  bool loop_scheduled_ = false;
  bool ready_for_scheduling_ = false;
};

}  // namespace internal
}  // namespace base
