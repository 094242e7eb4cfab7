#pragma once

#include <pthread.h>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace base {

// A condition variable on the monotonic clock, tied to a lock that outlives it. A waiter holds
// that lock, and tests its condition again afterwards: a wait may end for no reason.
class ConditionVariable {
 public:
  explicit ConditionVariable(Lock* user_lock);
  ConditionVariable(const ConditionVariable&) = delete;
  ConditionVariable& operator=(const ConditionVariable&) = delete;
  ~ConditionVariable();

  void Wait();
  void TimedWait(TimeDelta max_time);

  void Signal();
  void Broadcast();

 private:
  pthread_cond_t condition_;
  pthread_mutex_t* const user_mutex_;
};

}  // namespace base
