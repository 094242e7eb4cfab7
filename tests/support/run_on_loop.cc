#include "support/run_on_loop.h"

#include "base/logging.h"
#include "base/synchronization/waitable_event.h"
#include "support/wait.h"

namespace test {

void RunAndWait(base::MessageLoop* loop, base::Closure task) {
  if (base::MessageLoop::current() == loop) return task.Run();

  base::WaitableEvent done(true, false);
  const bool posted = loop->PostTask(FROM_HERE, [&] {
    task.Run();
    done.Signal();
  });
  // Going on would leave the task with references into a stack that has moved on.
  CHECK(posted && done.TimedWait(base::TimeDelta::FromSeconds(kPatience.count())))
      << "The loop did not run the task.";
}

}  // namespace test
