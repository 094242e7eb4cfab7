#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/callback.h"
#include "base/debug/task_annotator.h"
#include "base/location.h"
#include "base/message_loop/message_pump.h"
#include "base/message_loop/pending_task.h"
#include "base/message_loop/task_runner.h"
#include "base/observer_list.h"
#include "base/time/time.h"

namespace base {

class HistogramBase;
class RunLoop;
class ThreadTaskRunnerHandle;

namespace internal {
class IncomingTaskQueue;
class MessageLoopTaskRunner;
}  // namespace internal

// Runs the tasks that are posted to one thread: immediate ones in the order they were posted,
// delayed ones when they are due. That thread owns it, and has no other. Any thread may post to it
// and read its type and name while it exists; everything else is for its own thread.
class MessageLoop : public MessagePump::Delegate {
 public:
  enum class Type : int32_t {
    kDefault = 0,  // Tasks only.
    kUI = 1,       // Also the events of a user interface.
    kCustom = 2,   // With a pump of the caller's.
    kIO = 3,       // Also file descriptors; see MessageLoopForIO.
  };

  using MessagePumpFactory = Callback<std::unique_ptr<MessagePump>()>;

  class TaskObserver {
   public:
    virtual void WillProcessTask(const PendingTask& pending_task) = 0;
    virtual void DidProcessTask(const PendingTask& pending_task) = 0;

   protected:
    virtual ~TaskObserver() = default;
  };

  class DestructionObserver {
   public:
    // The pending tasks are deleted by now, and no other will run.
    virtual void WillDestroyCurrentMessageLoop() = 0;

   protected:
    virtual ~DestructionObserver() = default;
  };

  // These make the loop of the calling thread.
  explicit MessageLoop(Type type = Type::kDefault);
  explicit MessageLoop(std::unique_ptr<MessagePump> pump);

  // Deletes the tasks that have not run.
  ~MessageLoop() override;

  // A loop for a thread that does not exist yet. Tasks posted to it wait until that thread has
  // called BindToCurrentThread(). `pump_factory` may be null.
  static std::unique_ptr<MessageLoop> CreateUnbound(Type type, MessagePumpFactory pump_factory);
  void BindToCurrentThread();

  // The calling thread's loop, or null.
  static MessageLoop* current();

  static std::unique_ptr<MessagePump> CreateMessagePumpForType(Type type);
  // False when a factory is installed already.
  static bool InitMessagePumpForUIFactory(std::unique_ptr<MessagePump> (*factory)());
  static void EnableHistogrammer(bool enable);

  // These forward to task_runner(), which is what to keep if the loop may be destroyed.
  bool PostTask(const tracked_objects::Location& from_here, Closure task);
  bool PostDelayedTask(const tracked_objects::Location& from_here, Closure task, TimeDelta delay);
  bool PostNonNestableTask(const tracked_objects::Location& from_here, Closure task);
  bool PostNonNestableDelayedTask(const tracked_objects::Location& from_here, Closure task,
                                  TimeDelta delay);
  template <typename T>
  void DeleteSoon(const tracked_objects::Location& from_here, std::unique_ptr<T> object) {
    task_runner_->DeleteSoon(from_here, std::move(object));
  }
  void DeleteSoonInternal(const tracked_objects::Location& from_here,
                          SequencedTaskRunner::Disposer deleter, const void* object);
  void ReleaseSoonInternal(const tracked_objects::Location& from_here,
                           SequencedTaskRunner::Disposer releaser, const void* object);

  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const { return task_runner_; }
  // Only while no other thread posts through the loop itself.
  void SetTaskRunner(scoped_refptr<SingleThreadTaskRunner> task_runner);

  void Run();
  void RunUntilIdle();

  // These end the innermost run, if there is one: when no task is ready, or after the current one.
  void QuitWhenIdle();
  void QuitNow();
  // Calls QuitWhenIdle() on the loop that runs it.
  static Closure QuitWhenIdleClosure();

  bool is_running() const { return run_loop_ != nullptr; }
  bool IsNested() const;

  // A run that is nested in a task runs no tasks until that task allows it.
  void SetNestableTasksAllowed(bool allowed);
  bool NestableTasksAllowed() const { return nestable_tasks_allowed_; }

  Type type() const { return type_; }
  virtual bool IsType(Type type) const { return type_ == type; }

  // Set before other threads learn of the loop.
  const std::string& thread_name() const { return thread_name_; }
  void set_thread_name(std::string name) { thread_name_ = std::move(name); }

  void SetTimerSlack(TimerSlack slack) { pump_->SetTimerSlack(slack); }

  void AddTaskObserver(TaskObserver* observer);
  void RemoveTaskObserver(TaskObserver* observer);
  void AddDestructionObserver(DestructionObserver* observer);
  void RemoveDestructionObserver(DestructionObserver* observer);

  // The timers of this platform have one resolution only.
  bool HasHighResolutionTasks() const { return false; }
  bool IsIdleForTesting();

 protected:
  // Unbound.
  MessageLoop(Type type, MessagePumpFactory pump_factory);

  MessagePump* pump() const { return pump_.get(); }

 private:
  friend class RunLoop;
  friend class internal::IncomingTaskQueue;

  static constexpr char kQueueName[] = "MessageLoop::PostTask";

  bool DoWork() override;
  bool DoDelayedWork(TimeTicks* next_delayed_work_time) override;
  bool DoIdleWork() override;

  void ScheduleWork() { pump_->ScheduleWork(); }
  void RunHandler();
  void StartHistogrammer();

  // False when it is empty even then.
  bool ReloadWorkQueue();
  void AddToDelayedWorkQueue(PendingTask&& pending_task);
  // True when it ran.
  bool DeferOrRun(PendingTask&& pending_task);
  void RunTask(const PendingTask& pending_task);
  // True when there were any.
  bool DeletePendingTasks();

  // First, so that it is destroyed last.
  std::unique_ptr<MessagePump> pump_;
  const Type type_;
  TaskQueue work_queue_;
  DelayedTaskQueue delayed_work_queue_;
  // The last reading of the clock. Tasks due by then need no new one.
  TimeTicks recent_time_;
  TaskQueue deferred_non_nestable_work_queue_;
  ObserverList<DestructionObserver> destruction_observers_;
  bool nestable_tasks_allowed_ = true;
  MessagePumpFactory pump_factory_;
  std::string thread_name_;
  HistogramBase* message_histogram_ = nullptr;
  // The innermost one.
  RunLoop* run_loop_ = nullptr;
  ObserverList<TaskObserver> task_observers_;
  debug::TaskAnnotator task_annotator_;
  scoped_refptr<internal::IncomingTaskQueue> incoming_task_queue_;
  scoped_refptr<internal::MessageLoopTaskRunner> unbound_task_runner_;
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  std::unique_ptr<ThreadTaskRunnerHandle> thread_task_runner_handle_;
};

}  // namespace base
