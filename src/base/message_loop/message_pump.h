#pragma once

#include <cstdint>

#include "base/time/time.h"

namespace base {

// How late a pump may wake for a delayed task; 0 is as punctual as it can.
using TimerSlack = int32_t;

// The part of a message loop that waits. Owned by the loop; its thread only, but for ScheduleWork.
class MessagePump {
 public:
  // Each operation tells whether it ran a task.
  class Delegate {
   public:
    virtual ~Delegate() = default;

    virtual bool DoWork() = 0;
    // Updates `next_delayed_work_time`, which is null when nothing is waiting.
    virtual bool DoDelayedWork(TimeTicks* next_delayed_work_time) = 0;
    virtual bool DoIdleWork() = 0;
  };

  MessagePump() = default;
  MessagePump(const MessagePump&) = delete;
  MessagePump& operator=(const MessagePump&) = delete;
  virtual ~MessagePump() = default;

  // Calls `delegate` for work, sleeping while it has none. Runs may nest.
  virtual void Run(Delegate* delegate) = 0;

  // Ends the innermost run; called from inside it.
  virtual void Quit() = 0;

  // Has DoWork called soon. Any thread.
  virtual void ScheduleWork() = 0;

  // Has DoDelayedWork called at that time.
  virtual void ScheduleDelayedWork(const TimeTicks& delayed_work_time) = 0;

  virtual void SetTimerSlack(TimerSlack /*slack*/) {}
};

}  // namespace base
