#pragma once

#include <pthread.h>

namespace kry {

// Many readers or one writer. Readers are preferred, so a thread may take the read lock again while
// it holds it; callers rely on that, and std::shared_mutex does not allow it.
class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;
  ~RWLock() { pthread_rwlock_destroy(&lock_); }

  void ReadLock() { pthread_rwlock_rdlock(&lock_); }
  void WriteLock() { pthread_rwlock_wrlock(&lock_); }
  void Unlock() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_ = PTHREAD_RWLOCK_INITIALIZER;
};

// Holds the read lock for its own lifetime.
class ReaderLock {
 public:
  explicit ReaderLock(RWLock& lock) : lock_(lock) { lock_.ReadLock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;
  ~ReaderLock() { lock_.Unlock(); }

 private:
  RWLock& lock_;
};

// Holds the write lock for its own lifetime.
class WriterLock {
 public:
  explicit WriterLock(RWLock& lock) : lock_(lock) { lock_.WriteLock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  ~WriterLock() { lock_.Unlock(); }

 private:
  RWLock& lock_;
};

}  // namespace kry
