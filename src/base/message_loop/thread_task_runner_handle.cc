/*
 * Keeps one slot per thread that points to the live handle, so that code can find its own thread's
 * task runner without being passed it. The constructor fills the slot and the lookups read it.
 */
#include "base/message_loop/thread_task_runner_handle.h"

#include <utility>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/threading/thread_local.h"

namespace base {
namespace {

constinit LeakyLazyInstance<ThreadLocalPointer<ThreadTaskRunnerHandle>> g_current_handle;

}  // namespace

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(scoped_refptr<SingleThreadTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  g_current_handle.Get().Set(this);
}

// Clears the slot of whichever thread runs it, so a handle must die on its own thread.
ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() { g_current_handle.Get().Set(nullptr); }

scoped_refptr<SingleThreadTaskRunner> ThreadTaskRunnerHandle::Get() {
  const ThreadTaskRunnerHandle* handle = g_current_handle.Get().Get();
  CHECK(handle) << "This thread has no message loop.";
  return handle->task_runner_;
}

bool ThreadTaskRunnerHandle::IsSet() { return g_current_handle.Get().Get() != nullptr; }

}  // namespace base
