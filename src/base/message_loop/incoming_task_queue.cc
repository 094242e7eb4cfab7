#include "base/message_loop/incoming_task_queue.h"

#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"

namespace base::internal {
namespace {

constexpr int64_t kLongestExpectedDelaySeconds = 14 * 24 * 60 * 60;

TimeTicks RunTimeAfter(TimeDelta delay, const tracked_objects::Location& from_here) {
  if (delay <= TimeDelta()) return {};
  LOG_IF(WARNING, delay.InSeconds() > kLongestExpectedDelaySeconds)
      << "Requesting super-long task delay period of " << delay.InSeconds()
      << " seconds from here: " << from_here.ToString();
  return TimeTicks::Now() + delay;
}

}  // namespace

bool IncomingTaskQueue::AddToIncomingQueue(const tracked_objects::Location& from_here, Closure task,
                                           TimeDelta delay, bool nestable) {
  // Made before the lock is taken, to hold it briefly. A refused task is thus also released after
  // the lock, which matters when its destruction posts here again.
  PendingTask pending(from_here, std::move(task), RunTimeAfter(delay, from_here), nestable);

  {
    const AutoLock lock(lock_);
    if (!message_loop_) return false;
    pending.sequence_number = next_sequence_number_++;
    message_loop_->task_annotator_.DidQueueTask(MessageLoop::kQueueName, pending);
    incoming_queue_.Push(std::move(pending));
    if (!ready_for_scheduling_ || loop_scheduled_) return true;
    loop_scheduled_ = true;
  }
  // Woken after the unlock, the loop does not find lock_ still held when it comes for its tasks. A
  // loop that has meanwhile taken them only wakes once more for nothing.
  const AutoLock lock(schedule_lock_);
  if (message_loop_) message_loop_->ScheduleWork();
  return true;
}

void IncomingTaskQueue::StartScheduling() {
  const AutoLock lock(lock_);
  ready_for_scheduling_ = true;
  if (!incoming_queue_.empty()) ScheduleWorkLocked();
}

void IncomingTaskQueue::ReloadWorkQueue(TaskQueue* work_queue) {
  const AutoLock lock(lock_);
  if (incoming_queue_.empty()) {
    loop_scheduled_ = false;
  } else {
    incoming_queue_.Swap(work_queue);
  }
}

void IncomingTaskQueue::WillDestroyCurrentMessageLoop() {
  // Left here, a task that holds the task runner would keep this queue, and itself, alive for good.
  TaskQueue dropped;
  const AutoLock schedule(schedule_lock_);
  const AutoLock lock(lock_);
  message_loop_ = nullptr;
  incoming_queue_.Swap(&dropped);
}

bool IncomingTaskQueue::IsIdleForTesting() {
  const AutoLock lock(lock_);
  return incoming_queue_.empty();
}

// Under the lock, because only the lock keeps the loop and its pump from being destroyed. Only the
// loop's own thread comes here, as it starts.
void IncomingTaskQueue::ScheduleWorkLocked() {
  message_loop_->ScheduleWork();
  loop_scheduled_ = true;
}

}  // namespace base::internal
