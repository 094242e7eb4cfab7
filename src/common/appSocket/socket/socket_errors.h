#pragma once

#include <cerrno>

// The end of a failed socket call: `return FailWith(EBADF);`
inline int FailWith(int error) {
  errno = error;
  return -1;
}
