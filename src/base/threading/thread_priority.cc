/*
 * Sets and reads the calling thread's priority through two mechanisms: the round-robin scheduling
 * policy for real time, and nice values for the rest. Setting real time falls back to a nice value
 * when the policy is refused, and reading checks the policy before the nice value.
 */
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include "base/logging.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace internal {
namespace {

// Searched in both directions, so each priority and each nice value may appear only once.
constexpr struct {
  ThreadPriority priority;
  int nice_value;
} kThreadPriorityToNiceValueMap[] = {
    {ThreadPriority::kLowered, 10},
    {ThreadPriority::kNormal, 0},
    {ThreadPriority::kRaised, -6},
    {ThreadPriority::kRealTime, -10},
};

}  // namespace

int ThreadPriorityToNiceValue(ThreadPriority priority) {
  for (const auto& entry : kThreadPriorityToNiceValueMap) {
    if (entry.priority == priority) return entry.nice_value;
  }
  return 0;
}

ThreadPriority NiceValueToThreadPriority(int nice_value) {
  for (const auto& entry : kThreadPriorityToNiceValueMap) {
    if (entry.nice_value == nice_value) return entry.priority;
  }
  // A nice value set by other means need not be in the table: 5, for example, reads as normal.
  return ThreadPriority::kNormal;
}

}  // namespace internal

namespace {

constexpr sched_param kRealTimePrio{8};
// SCHED_OTHER accepts no static priority but zero.
constexpr sched_param kResetPrio{0};

bool RunsInRealTime() {
  int policy = 0;
  sched_param parameters{};
  return pthread_getschedparam(pthread_self(), &policy, &parameters) == 0 && policy == SCHED_RR &&
         parameters.sched_priority == kRealTimePrio.sched_priority;
}

}  // namespace

// On Linux the nice value of "process 0" is that of the calling thread alone.
void PlatformThread::SetCurrentThreadPriority(ThreadPriority priority) {
  if (priority == ThreadPriority::kRealTime) {
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &kRealTimePrio) == 0) return;
  } else if (RunsInRealTime()) {
    // Nice values have no effect under SCHED_RR, so the thread has to leave that policy first.
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &kResetPrio);
  }
  // A refused real-time request arrives here too and gets -10, which reads back as kRealTime.
  const int nice_value = internal::ThreadPriorityToNiceValue(priority);
  if (setpriority(PRIO_PROCESS, 0, nice_value) != 0) {
    VPLOG(1) << "Failed to set nice value of thread (" << CurrentId() << ") to " << nice_value;
  }
}

ThreadPriority PlatformThread::GetCurrentThreadPriority() {
  if (RunsInRealTime()) return ThreadPriority::kRealTime;
  // Since -1 is a valid nice value, only errno tells of a failure.
  errno = 0;
  const int nice_value = getpriority(PRIO_PROCESS, 0);
  if (errno != 0) {
    VPLOG(1) << "Failed to get nice value of thread (" << CurrentId() << ")";
    return ThreadPriority::kNormal;
  }
  return internal::NiceValueToThreadPriority(nice_value);
}

}  // namespace base
