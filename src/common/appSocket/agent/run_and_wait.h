#pragma once

#include <cerrno>

#include "base/message_loop/message_loop.h"
#include "include/orvel/semaphore.h"

// Runs `work` on `loop` as if it had run here: it may use the caller's locals, and errno goes there
// and comes back. On the loop's own thread it runs at once, and on a loop that has stopped never.
template <typename Work>
void RunAndWait(const tracked_objects::Location& from_here, base::MessageLoop* loop, Work work) {
  if (loop == base::MessageLoop::current()) return work();
  kry::semaphore done;
  int error = errno;
  const bool posted = loop->PostTask(from_here, [&] {
    errno = error;
    work();
    error = errno;
    done.signal();
  });
  if (posted) done.wait();
  errno = error;
}
