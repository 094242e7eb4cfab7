#pragma once

#include <string>

#include "base/message_loop/message_loop.h"

// Thread names for log lines. Empty for a thread without a loop.
inline std::string LoopThreadName(const base::MessageLoop* loop) {
  return loop ? loop->thread_name() : std::string();
}
inline std::string CurrentThreadName() { return LoopThreadName(base::MessageLoop::current()); }
