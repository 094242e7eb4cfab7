#pragma once

#include <mutex>
#include <string>

namespace kry {

// A named, non-recursive mutex. It is locked only through StackLock.
class Mutex {
 public:
  // The kind is a label that nothing interprets.
  static constexpr int kDefaultKind = 5;

  explicit Mutex(int kind = kDefaultKind) : kind_(kind) {}
  Mutex(const std::string& name, int kind) : name_(name), kind_(kind) {}
  Mutex(const char* name, int kind) : name_(name), kind_(kind) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void SetName(const std::string& name) { name_ = name; }
  const std::string& name() const { return name_; }
  int kind() const { return kind_; }

 private:
  friend class StackLock;

  std::timed_mutex lock_;
  std::string name_;
  const int kind_;
};

// Holds a Mutex for its own lifetime.
class StackLock {
 public:
  explicit StackLock(Mutex& mutex) : lock_(mutex.lock_) {}
  StackLock(Mutex& mutex, const char* /*name*/, const char* /*file*/, int /*line*/)
      : StackLock(mutex) {}
  StackLock(const StackLock&) = delete;
  StackLock& operator=(const StackLock&) = delete;

  // For waiting on a std::condition_variable_any.
  std::unique_lock<std::timed_mutex>& GetLock() { return lock_; }

 private:
  std::unique_lock<std::timed_mutex> lock_;
};

}  // namespace kry
