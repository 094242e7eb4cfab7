/*
 * Forwards static calls to one shared dynamic thread pool, made when PostTask() or
 * ShutDownCleanly() first needs it. RunsTasksOnCurrentThread() asks the pool's class and does not
 * touch the instance.
 */
#include "base/threading/worker_pool.h"

#include <utility>

#include "base/lazy_instance.h"
#include "base/threading/posix_dynamic_thread_pool.h"

namespace base {
namespace {

constexpr TimeDelta kIdleTime = TimeDelta::FromSeconds(600);

struct WorkerPoolImpl {
  // The member is released after this body, so the pool still exists while it is told to
  // terminate.
  ~WorkerPoolImpl() { pool->Terminate(false); }

  const scoped_refptr<PosixDynamicThreadPool> pool =
      MakeRefCounted<PosixDynamicThreadPool>("WorkerPool", kIdleTime);
};

constinit LazyInstance<WorkerPoolImpl> g_worker_pool;

}  // namespace

bool WorkerPool::PostTask(const tracked_objects::Location& from_here, Closure task,
                          bool /*task_is_slow*/) {
  return g_worker_pool.Get().pool->PostTask(from_here, std::move(task));
}

bool WorkerPool::RunsTasksOnCurrentThread() { return PosixDynamicThreadPool::IsWorkerThread(); }

void WorkerPool::ShutDownCleanly() { g_worker_pool.Get().pool->Terminate(true); }

}  // namespace base
