#pragma once

#include <cerrno>

namespace base {

// Repeats a system call, one that reports failure as -1, for as long as a signal interrupts it.
template <typename Call>
auto RetryOnEintr(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

}  // namespace base
