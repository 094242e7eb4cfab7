#pragma once

#include <memory>

#include "base/callback.h"
#include "base/time/time.h"

namespace base {
class MessageLoop;
}

// A one-shot timer that any thread may make, stop and destroy. The base::Timer behind it is
// created, started and deleted only on `loop`, where the task runs.
class RefreshTimer {
 public:
  RefreshTimer(base::MessageLoop* loop, base::TimeDelta delay, base::Closure task);
  RefreshTimer(const RefreshTimer&) = delete;
  RefreshTimer& operator=(const RefreshTimer&) = delete;
  ~RefreshTimer() { Stop(); }

  void Stop();

 private:
  struct State;

  base::MessageLoop* const loop_;
  const std::shared_ptr<State> state_;
};
