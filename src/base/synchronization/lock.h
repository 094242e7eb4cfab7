#pragma once

#include <pthread.h>

namespace base {
namespace internal {

class LockImpl {
 public:
  LockImpl() { pthread_mutex_init(&mutex_, nullptr); }
  LockImpl(const LockImpl&) = delete;
  LockImpl& operator=(const LockImpl&) = delete;
  ~LockImpl() { pthread_mutex_destroy(&mutex_); }

  void Lock() { pthread_mutex_lock(&mutex_); }
  void Unlock() { pthread_mutex_unlock(&mutex_); }
  bool Try() { return pthread_mutex_trylock(&mutex_) == 0; }

  pthread_mutex_t* native_handle() { return &mutex_; }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace internal

// A mutual-exclusion lock; not recursive. A process-wide one belongs in a LeakyLazyInstance.
class Lock {
 public:
  void Acquire() { impl_.Lock(); }
  void Release() { impl_.Unlock(); }
  [[nodiscard]] bool Try() { return impl_.Try(); }

 private:
  friend class ConditionVariable;

  internal::LockImpl impl_;
};

// Holds a lock until the end of the scope.
class [[nodiscard]] AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

}  // namespace base
