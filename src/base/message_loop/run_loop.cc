/*
 * Stacks runs on their message loop: each one becomes the loop's current run, hands control to
 * RunHandler(), and reinstates the previous run afterwards.
 */
#include "base/message_loop/run_loop.h"

#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/tracking/task_stopwatch.h"

namespace base {

RunLoop::RunLoop() : loop_(MessageLoop::current()) {
  CHECK(loop_) << "This thread has no message loop.";
}

void RunLoop::Run() {
  CHECK(!run_called_);
  run_called_ = true;
  if (quit_called_) return;

  RunLoop* const previous = std::exchange(loop_->run_loop_, this);
  run_depth_ = previous ? previous->run_depth_ + 1 : 1;

  // Keeps the time of a nested run out of the task that started it.
  tracked_objects::TaskStopwatch stopwatch;
  stopwatch.Start();
  loop_->RunHandler();
  stopwatch.Stop();

  loop_->run_loop_ = previous;
  // A Quit() on the outer run while this one was innermost only set its flag, so the loop is told
  // now.
  if (previous && previous->quit_called_) loop_->QuitNow();
}

void RunLoop::RunUntilIdle() {
  quit_when_idle_ = true;
  Run();
}

void RunLoop::Quit() {
  quit_called_ = true;
  // QuitNow() is held back while a nested run is current.
  if (run_called_ && loop_->run_loop_ == this) loop_->QuitNow();
}

Closure RunLoop::QuitClosure() { return Bind(&RunLoop::Quit, weak_factory_.GetWeakPtr()); }

}  // namespace base
