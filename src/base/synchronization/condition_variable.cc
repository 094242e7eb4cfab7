#include "base/synchronization/condition_variable.h"

#include <algorithm>
#include <ctime>

namespace base {
namespace {

timespec MonotonicDeadline(TimeDelta from_now) {
  constexpr int64_t kNanosecondsPerSecond = kMicrosecondsPerSecond * kNanosecondsPerMicrosecond;
  const int64_t microseconds = std::max<int64_t>(from_now.InMicroseconds(), 0);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds =
      now.tv_nsec + microseconds % kMicrosecondsPerSecond * kNanosecondsPerMicrosecond;
  return {now.tv_sec + microseconds / kMicrosecondsPerSecond + nanoseconds / kNanosecondsPerSecond,
          nanoseconds % kNanosecondsPerSecond};
}

}  // namespace

ConditionVariable::ConditionVariable(Lock* user_lock)
    : user_mutex_(user_lock->impl_.native_handle()) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition_, &attributes);
  pthread_condattr_destroy(&attributes);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&condition_); }

void ConditionVariable::Wait() { pthread_cond_wait(&condition_, user_mutex_); }

void ConditionVariable::TimedWait(TimeDelta max_time) {
  const timespec deadline = MonotonicDeadline(max_time);
  pthread_cond_timedwait(&condition_, user_mutex_, &deadline);
}

void ConditionVariable::Signal() { pthread_cond_signal(&condition_); }

void ConditionVariable::Broadcast() { pthread_cond_broadcast(&condition_); }

}  // namespace base
