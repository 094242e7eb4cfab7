#pragma once

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"

namespace base {

// The pump of a loop that only runs tasks: it sleeps on an event.
class MessagePumpDefault : public MessagePump {
 public:
  void Run(Delegate* delegate) override;
  void Quit() override { keep_running_ = false; }
  void ScheduleWork() override { event_.Signal(); }
  void ScheduleDelayedWork(const TimeTicks& time) override { delayed_work_time_ = time; }

 private:
  void WaitForWork();

  bool keep_running_ = true;
  WaitableEvent event_{false, false};
  TimeTicks delayed_work_time_;
};

}  // namespace base
