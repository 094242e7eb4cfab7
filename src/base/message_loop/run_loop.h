#pragma once

#include "base/callback.h"
#include "base/memory/weak_ptr.h"

namespace base {

class MessageLoop;

// One run of the calling thread's message loop, which may be nested in a task of another run. It
// lives on that thread's stack and runs at most once.
class RunLoop {
 public:
  RunLoop();

  void Run();
  // Returns once no task is ready.
  void RunUntilIdle();

  // Ends the run after the current task, or once the runs nested in it have ended. Called before
  // Run(), it makes that return at once.
  void Quit();

  // Calls Quit(), and does nothing once this is gone. Other threads post it to the loop.
  Closure QuitClosure();

 private:
  friend class MessageLoop;

  MessageLoop* const loop_;
  // 1 for the outermost run.
  int run_depth_ = 0;
  bool run_called_ = false;
  bool quit_called_ = false;
  bool quit_when_idle_ = false;
  WeakPtrFactory<RunLoop> weak_factory_{this};
};

}  // namespace base
