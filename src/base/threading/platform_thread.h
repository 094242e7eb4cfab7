#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time/time.h"

namespace base {

// The kernel's id of a thread.
using PlatformThreadId = pid_t;
inline constexpr PlatformThreadId kInvalidThreadId = 0;

class PlatformThreadHandle {
 public:
  constexpr PlatformThreadHandle() = default;
  constexpr explicit PlatformThreadHandle(pthread_t handle) : handle_(handle) {}

  bool is_null() const { return handle_ == 0; }
  pthread_t platform_handle() const { return handle_; }

  bool operator==(const PlatformThreadHandle&) const = default;

 private:
  pthread_t handle_ = 0;
};

enum class ThreadPriority : int32_t { kLowered = 0, kNormal = 1, kRaised = 2, kRealTime = 3 };

// Threads of the operating system, without a message loop.
class PlatformThread {
 public:
  // The body of a thread. It must exist until ThreadMain returns.
  class Delegate {
   public:
    virtual void ThreadMain() = 0;

   protected:
    virtual ~Delegate() = default;
  };

  PlatformThread() = delete;

  static PlatformThreadId CurrentId();
  static PlatformThreadHandle CurrentRef();

  static void YieldCurrentThread();
  // Signals do not cut it short.
  static void Sleep(TimeDelta duration);

  // Names the calling thread. The first name given in the process turns task tracking on.
  static void SetName(const std::string& name);
  static const char* GetName();

  // A stack size of 0 is the system's default. On failure `handle` is null.
  static bool CreateWithPriority(size_t stack_size, Delegate* delegate,
                                 PlatformThreadHandle* handle, ThreadPriority priority);
  static bool CreateNonJoinable(size_t stack_size, Delegate* delegate);
  static void Join(PlatformThreadHandle thread_handle);

  // Raising it needs privileges; without them nothing changes.
  static void SetCurrentThreadPriority(ThreadPriority priority);
  static ThreadPriority GetCurrentThreadPriority();
};

namespace internal {

// Values without a counterpart map to the normal priority.
int ThreadPriorityToNiceValue(ThreadPriority priority);
ThreadPriority NiceValueToThreadPriority(int nice_value);

}  // namespace internal
}  // namespace base
