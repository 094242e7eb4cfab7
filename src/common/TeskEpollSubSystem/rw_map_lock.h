#pragma once

#include <pthread.h>

// Holds a pthread read-write lock for its own lifetime, for reading or for writing.
class RwMapLock {
 public:
  RwMapLock(bool read, pthread_rwlock_t* lock) : lock_(lock) {
    if (read) {
      pthread_rwlock_rdlock(lock_);
    } else {
      pthread_rwlock_wrlock(lock_);
    }
  }
  RwMapLock(const RwMapLock&) = delete;
  RwMapLock& operator=(const RwMapLock&) = delete;
  ~RwMapLock() { pthread_rwlock_unlock(lock_); }

 private:
  pthread_rwlock_t* const lock_;
};
