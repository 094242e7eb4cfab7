#include "base/message_loop/task_runner.h"

#include <tuple>

#include "base/bind.h"
#include "base/message_loop/thread_task_runner_handle.h"

namespace base {
namespace {

// Carries a task to its destination and the reply back. It owns itself on the way, so that a loop
// which drops it cannot destroy the two closures on the wrong thread.
class PostTaskAndReplyRelay {
 public:
  PostTaskAndReplyRelay(const tracked_objects::Location& from_here, Closure task, Closure reply)
      : from_here_(from_here), reply_(std::move(reply)), task_(std::move(task)) {}

  void RunTask() {
    task_.Run();
    // The reply may delete this relay, and its reference to the runner, before the post returns.
    const scoped_refptr<SingleThreadTaskRunner> origin = origin_;
    origin->PostTask(from_here_, [this] { RunReplyAndDeleteSelf(); });
  }

 private:
  void RunReplyAndDeleteSelf() {
    const std::unique_ptr<PostTaskAndReplyRelay> self(this);
    task_.Reset();
    reply_.Run();
  }

  const tracked_objects::Location from_here_;
  const scoped_refptr<SingleThreadTaskRunner> origin_ = ThreadTaskRunnerHandle::Get();
  Closure reply_;
  Closure task_;
};

}  // namespace

void TaskRunnerTraits::Destruct(const TaskRunner* task_runner) { task_runner->OnDestruct(); }

bool TaskRunner::PostTaskAndReply(const tracked_objects::Location& from_here, Closure task,
                                  Closure reply) {
  auto relay =
      std::make_unique<PostTaskAndReplyRelay>(from_here, std::move(task), std::move(reply));
  if (!PostTask(from_here, Bind(&PostTaskAndReplyRelay::RunTask, Unretained(relay.get())))) {
    return false;
  }
  std::ignore = relay.release();
  return true;
}

void TaskRunner::OnDestruct() const { delete this; }

bool SequencedTaskRunner::DeleteSoonInternal(const tracked_objects::Location& from_here,
                                             Disposer deleter, const void* object) {
  return PostNonNestableTask(from_here, Bind(deleter, object));
}

}  // namespace base
