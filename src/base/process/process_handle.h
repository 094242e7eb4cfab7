#pragma once

#include <sys/types.h>
#include <unistd.h>

namespace base {

inline pid_t GetCurrentProcId() { return getpid(); }

// On this platform the handle of a process is its id.
inline pid_t GetProcId(int process) { return process; }

}  // namespace base
