#pragma once

#include <cstddef>

#include "base/memory/ref_counted.h"
#include "base/time/time.h"

namespace base {

// A flag that threads sleep on; any thread may signal, reset or wait. A manual-reset event wakes
// every waiter and stays signalled. An automatic-reset event gives each signal to one waiter. It
// may be destroyed as soon as a wait on it has succeeded.
class WaitableEvent {
 public:
  // An entry of an event's waiting list.
  class Waiter {
   public:
    // True when the waiter accepts the signal.
    virtual bool Fire(WaitableEvent* signaling_event) = 0;
    virtual bool Compare(void* tag) = 0;

   protected:
    virtual ~Waiter() = default;
  };

  WaitableEvent(bool manual_reset, bool initially_signaled);
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;
  ~WaitableEvent();

  void Signal();
  void Reset();

  // Consumes the signal of an automatic-reset event.
  bool IsSignaled();

  void Wait();

  // False when the time ran out. A negative time means no limit.
  bool TimedWait(TimeDelta max_time);

  // Waits for one of `count` distinct events, at least one, and returns its index. Of several that
  // are signalled already, the one with the lowest address is taken.
  static size_t WaitMany(WaitableEvent** events, size_t count);

 private:
  struct WaitableEventKernel;

  const scoped_refptr<WaitableEventKernel> kernel_;
};

}  // namespace base
