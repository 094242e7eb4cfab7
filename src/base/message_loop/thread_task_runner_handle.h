#pragma once

#include "base/memory/ref_counted.h"
#include "base/message_loop/task_runner.h"

namespace base {

// Makes a task runner known as that of the calling thread, for as long as the handle exists. A
// thread has at most one, which its message loop owns.
class ThreadTaskRunnerHandle {
 public:
  explicit ThreadTaskRunnerHandle(scoped_refptr<SingleThreadTaskRunner> task_runner);
  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;
  ~ThreadTaskRunnerHandle();

  // Fatal on a thread without a handle.
  static scoped_refptr<SingleThreadTaskRunner> Get();
  static bool IsSet();

 private:
  const scoped_refptr<SingleThreadTaskRunner> task_runner_;
};

}  // namespace base
