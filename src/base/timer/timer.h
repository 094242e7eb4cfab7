#pragma once

#include "base/bind.h"
#include "base/callback.h"
#include "base/location.h"
#include "base/message_loop/task_runner.h"
#include "base/time/time.h"

namespace base {

class BaseTimerTaskInternal;

// Runs a task after a delay, once or repeatedly. It is started, stopped and destroyed on one
// thread, where the task runs: that of its task runner, by default the starting thread's loop. The
// task may destroy the timer. Restarting it for a later time posts nothing.
class Timer {
 public:
  // Without `retain_user_task`, stopping releases the task, and only Start() can restart the timer.
  Timer(bool retain_user_task, bool is_repeating);
  // Stopped; Reset() starts it.
  Timer(const tracked_objects::Location& posted_from, TimeDelta delay, Closure user_task,
        bool is_repeating);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  virtual ~Timer();

  virtual bool IsRunning() const { return is_running_; }
  virtual TimeDelta GetCurrentDelay() const { return delay_; }

  // Before the first start.
  virtual void SetTaskRunner(scoped_refptr<SingleThreadTaskRunner> task_runner);

  // Replaces the task and the delay of a timer that is running.
  virtual void Start(const tracked_objects::Location& posted_from, TimeDelta delay,
                     Closure user_task);
  virtual void Stop();
  // Starts the delay afresh.
  virtual void Reset();

 private:
  friend class BaseTimerTaskInternal;

  void SetTaskInfo(const tracked_objects::Location& posted_from, TimeDelta delay,
                   Closure user_task);
  scoped_refptr<SingleThreadTaskRunner> GetTaskRunner() const;
  void PostNewScheduledTask(TimeDelta delay);
  void AbandonScheduledTask();
  void RunScheduledTask();

  // Owned by the loop's queue, where it stays when the timer is stopped.
  BaseTimerTaskInternal* scheduled_task_ = nullptr;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  tracked_objects::Location posted_from_;
  TimeDelta delay_;
  Closure user_task_;
  // When the scheduled task is due, and when the user's task should run. Null is at once.
  TimeTicks scheduled_run_time_;
  TimeTicks desired_run_time_;
  const bool is_repeating_;
  const bool retain_user_task_;
  bool is_running_ = false;
};

// A timer that calls a method of its owner.
template <typename Receiver, bool kIsRepeating>
class BaseTimerMethodPointer : public Timer {
 public:
  BaseTimerMethodPointer() : Timer(kIsRepeating, kIsRepeating) {}

  using Timer::Start;

  // `receiver` must outlive the timer.
  void Start(const tracked_objects::Location& posted_from, TimeDelta delay, Receiver* receiver,
             void (Receiver::*method)()) {
    Start(posted_from, delay, Bind(method, Unretained(receiver)));
  }
};

template <typename Receiver>
using OneShotTimer = BaseTimerMethodPointer<Receiver, false>;

template <typename Receiver>
using RepeatingTimer = BaseTimerMethodPointer<Receiver, true>;

}  // namespace base
