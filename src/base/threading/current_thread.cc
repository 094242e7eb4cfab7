#include <sched.h>
#include <unistd.h>

#include <ctime>

#include "base/eintr.h"
#include "base/threading/platform_thread.h"

namespace base {
namespace {

// Asking the kernel is a system call, and every log line and thread test wants the id.
constinit thread_local PlatformThreadId g_cached_id = kInvalidThreadId;

PlatformThreadId CacheCurrentId() {
  [[maybe_unused]] static const int forget_after_fork =
      pthread_atfork(nullptr, nullptr, [] { g_cached_id = kInvalidThreadId; });
  return g_cached_id = gettid();
}

}  // namespace

PlatformThreadId PlatformThread::CurrentId() {
  return g_cached_id != kInvalidThreadId ? g_cached_id : CacheCurrentId();
}

PlatformThreadHandle PlatformThread::CurrentRef() { return PlatformThreadHandle(pthread_self()); }

void PlatformThread::YieldCurrentThread() { sched_yield(); }

void PlatformThread::Sleep(TimeDelta duration) {
  timespec remaining = duration.ToTimeSpec();
  RetryOnEintr([&remaining] {
    const timespec wanted = remaining;
    return nanosleep(&wanted, &remaining);
  });
}

}  // namespace base
