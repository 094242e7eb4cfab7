#pragma once

#include <utility>

#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"

// The size of the link's per-thread tables: the protocol threads, the relay thread and one more.
inline int RelayThreadSlotCount() { return QuicThreadPoolGetThreadCount() + 2; }

// Runs `task` at once on the thread of `loop`, and posts it from any other.
template <typename Task>
void RunOrPost(base::MessageLoop* loop, const tracked_objects::Location& from_here, Task task) {
  if (base::MessageLoop::current() == loop) return task();
  loop->PostTask(from_here, std::move(task));
}
