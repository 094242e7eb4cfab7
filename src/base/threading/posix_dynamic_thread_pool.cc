#include "base/threading/posix_dynamic_thread_pool.h"

#include <memory>
#include <tuple>
#include <utility>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/threading/thread_local.h"
#include "base/trace_event/trace_event.h"
#include "base/tracking/thread_data.h"

namespace base {
namespace {

constinit LeakyLazyInstance<ThreadLocalBoolean> g_is_worker_thread;

// One worker of a pool. Its thread owns it.
class WorkerThread final : public PlatformThread::Delegate {
 public:
  WorkerThread(std::string name_prefix, scoped_refptr<PosixDynamicThreadPool> pool)
      : name_prefix_(std::move(name_prefix)), pool_(std::move(pool)) {}

  void ThreadMain() override {
    const std::unique_ptr<WorkerThread> self(this);
    g_is_worker_thread.Get().Set(true);
    PlatformThread::SetName(name_prefix_ + "/" + std::to_string(PlatformThread::CurrentId()));
    while (RunNextTask()) {
    }
    pool_->NotifyWorkerIsGoingAway(PlatformThread::CurrentRef());
  }

 private:
  bool RunNextTask() {
    const PendingTask pending = pool_->WaitForTask();
    if (pending.task.is_null()) return false;
    const trace_event::ScopedTraceEvent trace(trace_event::g_toplevel_category,
                                              "WorkerThread::ThreadMain::Run", pending.posted_from);
    tracked_objects::TaskStopwatch stopwatch;
    stopwatch.Start();
    pending.task.Run();
    stopwatch.Stop();
    tracked_objects::ThreadData::TallyRunOnWorkerThreadIfTracking(pending.birth_tally,
                                                                  pending.time_posted, stopwatch);
    return true;
  }

  const std::string name_prefix_;
  const scoped_refptr<PosixDynamicThreadPool> pool_;
};

}  // namespace

PosixDynamicThreadPool::PosixDynamicThreadPool(std::string name_prefix, TimeDelta idle_time)
    : name_prefix_(std::move(name_prefix)), idle_time_(idle_time) {}

PosixDynamicThreadPool::~PosixDynamicThreadPool() {
  // Left only when the pool was never terminated; all of them are on their way out.
  for (PlatformThreadHandle worker : ended_workers_) pthread_detach(worker.platform_handle());
}

bool PosixDynamicThreadPool::IsWorkerThread() { return g_is_worker_thread.Get().Get(); }

bool PosixDynamicThreadPool::PostTask(const tracked_objects::Location& from_here, Closure task) {
  PendingTask pending(from_here, std::move(task));
  {
    const AutoLock lock(lock_);
    if (!terminated_) {
      AddTaskLocked(std::move(pending));
      return true;
    }
  }
  LOG(WARNING) << "This thread pool is already terminated.  Do not post new tasks.";
  return false;
}

void PosixDynamicThreadPool::Terminate(bool blocking) {
  std::vector<PlatformThreadHandle> workers;
  {
    const AutoLock lock(lock_);
    if (std::exchange(terminated_, true)) return;
    workers = std::exchange(ended_workers_, {});
    workers.insert(workers.end(), live_workers_.begin(), live_workers_.end());
    live_workers_.clear();
  }
  tasks_available_.Broadcast();
  for (PlatformThreadHandle worker : workers) {
    if (blocking) {
      PlatformThread::Join(worker);
    } else {
      pthread_detach(worker.platform_handle());
    }
  }
}

PendingTask PosixDynamicThreadPool::WaitForTask() {
  const AutoLock lock(lock_);
  if (terminated_) return {};
  if (pending_tasks_.empty()) {
    ++idle_workers_;
    OnWorkersChangedLocked();
    tasks_available_.TimedWait(idle_time_);
    --idle_workers_;
    OnWorkersChangedLocked();
  }
  // A worker that Terminate woke leaves the queued tasks to die with the pool.
  return terminated_ || pending_tasks_.empty() ? PendingTask() : pending_tasks_.Pop();
}

void PosixDynamicThreadPool::NotifyWorkerIsGoingAway(PlatformThreadHandle worker) {
  const AutoLock lock(lock_);
  if (terminated_) return;
  std::erase(live_workers_, worker);
  ended_workers_.push_back(worker);
  OnWorkersChangedLocked();
  if (std::exchange(cleanup_pending_, true)) return;
  // A reference would make the queue keep its own pool alive; the worker that runs this has one.
  AddTaskLocked(PendingTask(FROM_HERE, [this] { CleanUpThreads(); }));
}

void PosixDynamicThreadPool::CleanUpThreads() {
  std::vector<PlatformThreadHandle> workers;
  {
    const AutoLock lock(lock_);
    cleanup_pending_ = false;
    workers.swap(ended_workers_);
  }
  for (PlatformThreadHandle worker : workers) PlatformThread::Join(worker);
}

void PosixDynamicThreadPool::WaitForWorkersForTesting(size_t live, size_t idle) {
  ConditionVariable changed(&lock_);
  const AutoLock lock(lock_);
  idle_count_condition_ = &changed;
  while (live_workers_.size() != live || idle_workers_ != idle) changed.Wait();
  idle_count_condition_ = nullptr;
}

void PosixDynamicThreadPool::AddTaskLocked(PendingTask&& task) {
  pending_tasks_.Push(std::move(task));
  // The clean-up alone is no reason to start a thread, which would need cleaning up in its turn.
  if (idle_workers_ >= pending_tasks_.size() - (cleanup_pending_ ? 1 : 0)) {
    tasks_available_.Signal();
  } else {
    StartWorkerLocked();
  }
}

void PosixDynamicThreadPool::StartWorkerLocked() {
  auto worker = std::make_unique<WorkerThread>(name_prefix_, this);
  PlatformThreadHandle handle;
  // On failure the task waits for a later worker.
  if (!PlatformThread::CreateWithPriority(0, worker.get(), &handle, ThreadPriority::kNormal)) {
    return;
  }
  std::ignore = worker.release();
  live_workers_.push_back(handle);
  OnWorkersChangedLocked();
}

void PosixDynamicThreadPool::OnWorkersChangedLocked() {
  if (idle_count_condition_) idle_count_condition_->Broadcast();
}

}  // namespace base
