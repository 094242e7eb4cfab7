#pragma once

#include <cerrno>

namespace base {

// Clears errno for a scope, so that a call's own error can be told from an older one. The older
// value comes back unless the scope set a new one.
class ScopedClearErrno {
 public:
  ScopedClearErrno() : saved_(errno) { errno = 0; }
  ScopedClearErrno(const ScopedClearErrno&) = delete;
  ScopedClearErrno& operator=(const ScopedClearErrno&) = delete;
  ~ScopedClearErrno() {
    if (errno == 0) errno = saved_;
  }

 private:
  const int saved_;
};

}  // namespace base
