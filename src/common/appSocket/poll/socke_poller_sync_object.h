#pragma once

#include <condition_variable>
#include <mutex>

namespace base {
class MessageLoop;
}

// What one select call sleeps on. Owned by that call; any thread may wake it, but only while it
// holds the lock of a socket with which the call is registered. The call unregisters under that
// lock before the object goes, so the object outlives every WakeUp.
class SockePollerSyncObject {
 public:
  // A time-out above 0 is a timed wait, -1 a wait for ever, and any other no wait.
  SockePollerSyncObject(base::MessageLoop* loop, int timeout_ms)
      : loop_(loop), timeout_ms_(timeout_ms) {}

  // The waiting thread's, or null.
  base::MessageLoop* GetMessageLoop() const { return loop_; }

  // 1 after a wait for ever, else 0.
  int Wait();
  void WakeUp();
  void WakeUpAll();

 private:
  base::MessageLoop* const loop_;
  const int timeout_ms_;
  std::mutex mutex_;
  std::condition_variable wake_up_;
  bool woken_ = false;
};
