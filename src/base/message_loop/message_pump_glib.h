#pragma once

#include <memory>

#include "base/message_loop/message_pump.h"

namespace base {

// The pump of a loop that shares its thread with GLib: it iterates the default main context, to
// which it adds a source for the loop's tasks. So tasks also run while other code iterates it.
class MessagePumpGlib : public MessagePump {
 public:
  MessagePumpGlib();
  ~MessagePumpGlib() override;

  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& time) override;

  // Whether the innermost run was told to end. Fatal outside a run.
  bool ShouldQuit() const;

 private:
  // On the stack of each run.
  struct RunState {
    Delegate* delegate;
    bool should_quit = false;
    bool has_work = false;
  };

  class WorkSource;

  // What GLib asks of the work source. HandlePrepare gives the poll's time-out.
  int HandlePrepare() const;
  bool HandleCheck();
  void HandleDispatch();

  RunState* state_ = nullptr;
  TimeTicks delayed_work_time_;
  const std::unique_ptr<WorkSource> work_source_;
};

}  // namespace base
