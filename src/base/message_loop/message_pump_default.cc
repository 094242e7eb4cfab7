/*
 * Gives the delegate its turns at immediate, delayed and idle work, and sleeps on an event only
 * after a pass that did nothing.
 */
#include "base/message_loop/message_pump_default.h"

namespace base {

void MessagePumpDefault::Run(Delegate* delegate) {
  do {
    bool did_work = delegate->DoWork();
    if (keep_running_) did_work |= delegate->DoDelayedWork(&delayed_work_time_);
    if (keep_running_ && !did_work) did_work = delegate->DoIdleWork();
    if (keep_running_ && !did_work) WaitForWork();
  } while (keep_running_);
  // An enclosing run goes on.
  keep_running_ = true;
}

void MessagePumpDefault::WaitForWork() {
  if (delayed_work_time_.is_null()) return event_.Wait();
  const TimeDelta delay = delayed_work_time_ - TimeTicks::Now();
  if (delay > TimeDelta()) {
    event_.TimedWait(delay);
  } else {
    // Already due: clear it and return without sleeping, so that DoDelayedWork() comes round
    // again.
    delayed_work_time_ = TimeTicks();
  }
}

}  // namespace base
