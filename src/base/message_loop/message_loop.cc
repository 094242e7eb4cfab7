/*
 * Runs a thread's tasks as the delegate of a message pump. Posts go through task_runner_ into the
 * shared incoming queue, which ReloadWorkQueue() swaps into work_queue_ once that is empty. From
 * there DoWork() runs immediate tasks and moves delayed ones to a queue ordered by due time, which
 * DoDelayedWork() serves; non-nestable tasks met in a nested run wait for DoIdleWork().
 * nestable_tasks_allowed_ shuts the first two while a task runs. A loop must be bound to its
 * thread before it runs, since binding creates the pump.
 */
#include "base/message_loop/message_loop.h"

#include <atomic>

#include "base/bind.h"
#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/message_loop/incoming_task_queue.h"
#include "base/message_loop/message_loop_for_io.h"
#include "base/message_loop/message_loop_task_runner.h"
#include "base/message_loop/message_pump_default.h"
#include "base/message_loop/message_pump_glib.h"
#include "base/message_loop/run_loop.h"
#include "base/message_loop/thread_task_runner_handle.h"
#include "base/metrics/histogram.h"
#include "base/metrics/statistics_recorder.h"
#include "base/threading/thread_local.h"
#include "base/trace_event/scoped_trace_memory.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

using tracked_objects::Location;
using PumpFunction = std::unique_ptr<MessagePump> (*)();

// Deleting a task may post another. This ends a chain that would never stop.
constexpr int kMaxDeletionPasses = 100;

// The samples of a loop's histogram.
constexpr int kTaskRunEvent = 1;
constexpr int kTimerEvent = 2;
constexpr int kLastEvent = 1099;
// The entry with a null name ends the table.
constexpr LinearHistogram::DescriptionPair kEventDescriptions[] = {
    {kTaskRunEvent, "kTaskRunEvent"}, {kTimerEvent, "kTimerEvent"}, {-1, nullptr}};

// Each thread has its own slot, filled by BindToCurrentThread() and cleared by the destructor.
constinit LeakyLazyInstance<ThreadLocalPointer<MessageLoop>> g_current_loop;
constinit std::atomic<bool> g_histogrammer_enabled{false};
constinit std::atomic<PumpFunction> g_ui_pump_factory{nullptr};

// Lets a finished pump pass as a factory, so that both public constructors share one path through
// BindToCurrentThread().
std::unique_ptr<MessagePump> HandOver(std::unique_ptr<MessagePump> pump) { return pump; }

}  // namespace

// Leaves pump_ null, so until the loop is bound, posts only queue up. The last three members are
// each built from the one before, and so depend on their order of declaration.
MessageLoop::MessageLoop(Type type, MessagePumpFactory pump_factory)
    : type_(type),
      pump_factory_(std::move(pump_factory)),
      incoming_task_queue_(MakeRefCounted<internal::IncomingTaskQueue>(this)),
      unbound_task_runner_(MakeRefCounted<internal::MessageLoopTaskRunner>(incoming_task_queue_)),
      task_runner_(unbound_task_runner_) {}

MessageLoop::MessageLoop(Type type) : MessageLoop(type, MessagePumpFactory()) {
  BindToCurrentThread();
}

MessageLoop::MessageLoop(std::unique_ptr<MessagePump> pump)
    : MessageLoop(Type::kCustom, Bind(&HandOver, Passed(std::move(pump)))) {
  BindToCurrentThread();
}

MessageLoop::~MessageLoop() {
  // Destroying tasks can post new ones, so each pass empties the local queues, fetches what has
  // arrived and empties them again. A second deletion that finds nothing means the chain has
  // ended.
  for (int pass = 0; pass < kMaxDeletionPasses; ++pass) {
    DeletePendingTasks();
    ReloadWorkQueue();
    if (!DeletePendingTasks()) break;
  }
  // The handle and current() still work here, so observers can use them; whatever they post is
  // refused or dropped, not run.
  destruction_observers_.Notify(&DestructionObserver::WillDestroyCurrentMessageLoop);
  // Before the handle goes, because this destroys the tasks that were posted meanwhile.
  incoming_task_queue_->WillDestroyCurrentMessageLoop();
  thread_task_runner_handle_.reset();
  // A loop that was never bound dies on a thread that may have one of its own.
  if (current() == this) g_current_loop.Get().Set(nullptr);
}

std::unique_ptr<MessageLoop> MessageLoop::CreateUnbound(Type type,
                                                        MessagePumpFactory pump_factory) {
  // Type::kIO needs the derived class; any other type is served by the base class alone.
  return std::unique_ptr<MessageLoop>(type == Type::kIO
                                          ? new MessageLoopForIO(std::move(pump_factory))
                                          : new MessageLoop(type, std::move(pump_factory)));
}

void MessageLoop::BindToCurrentThread() {
  // Checked before any state changes, because the slot below would otherwise lose the thread's
  // existing loop.
  CHECK(!current()) << "A thread has only one message loop.";
  // The pump must exist before StartScheduling(), which wakes it at once if tasks were posted
  // while the loop was unbound.
  pump_ = pump_factory_ ? pump_factory_.Run() : CreateMessagePumpForType(type_);
  g_current_loop.Get().Set(this);
  incoming_task_queue_->StartScheduling();
  unbound_task_runner_->BindToCurrentThread();
  // Kept only for the binding; posts go through task_runner_.
  unbound_task_runner_.reset();
  thread_task_runner_handle_ = std::make_unique<ThreadTaskRunnerHandle>(task_runner_);
}

MessageLoop* MessageLoop::current() { return g_current_loop.Get().Get(); }

// A kCustom loop whose factory is null also ends up here and gets the default pump.
std::unique_ptr<MessagePump> MessageLoop::CreateMessagePumpForType(Type type) {
  if (type == Type::kIO) return std::make_unique<MessagePumpLibevent>();
  if (type != Type::kUI) return std::make_unique<MessagePumpDefault>();
  if (const PumpFunction factory = g_ui_pump_factory) return factory();
  return std::make_unique<MessagePumpGlib>();
}

bool MessageLoop::InitMessagePumpForUIFactory(PumpFunction factory) {
  PumpFunction none = nullptr;
  // Succeeds only while the slot is null, so of several threads installing a factory at once, one
  // wins and the others get false.
  return g_ui_pump_factory.compare_exchange_strong(none, factory);
}

// Read when a run starts. A loop that already has its histogram goes on recording after this is
// turned off.
void MessageLoop::EnableHistogrammer(bool enable) { g_histogrammer_enabled = enable; }

bool MessageLoop::PostTask(const Location& from_here, Closure task) {
  return task_runner_->PostTask(from_here, std::move(task));
}

bool MessageLoop::PostDelayedTask(const Location& from_here, Closure task, TimeDelta delay) {
  return task_runner_->PostDelayedTask(from_here, std::move(task), delay);
}

bool MessageLoop::PostNonNestableTask(const Location& from_here, Closure task) {
  return task_runner_->PostNonNestableTask(from_here, std::move(task));
}

bool MessageLoop::PostNonNestableDelayedTask(const Location& from_here, Closure task,
                                             TimeDelta delay) {
  return task_runner_->PostNonNestableDelayedTask(from_here, std::move(task), delay);
}

void MessageLoop::DeleteSoonInternal(const Location& from_here,
                                     SequencedTaskRunner::Disposer deleter, const void* object) {
  task_runner_->DeleteSoonInternal(from_here, deleter, object);
}

void MessageLoop::ReleaseSoonInternal(const Location& from_here,
                                      SequencedTaskRunner::Disposer releaser, const void* object) {
  task_runner_->ReleaseSoonInternal(from_here, releaser, object);
}

void MessageLoop::SetTaskRunner(scoped_refptr<SingleThreadTaskRunner> task_runner) {
  task_runner_ = std::move(task_runner);
  // The old handle goes first, since it clears the thread's slot.
  thread_task_runner_handle_.reset();
  thread_task_runner_handle_ = std::make_unique<ThreadTaskRunnerHandle>(task_runner_);
}

void MessageLoop::Run() { RunLoop().Run(); }

void MessageLoop::RunUntilIdle() { RunLoop().RunUntilIdle(); }

void MessageLoop::QuitWhenIdle() {
  // Only sets a flag, which DoIdleWork() reads once the pump finds nothing else to do; tasks that
  // are ready now still run first.
  if (run_loop_) run_loop_->quit_when_idle_ = true;
}

void MessageLoop::QuitNow() {
  if (run_loop_) pump_->Quit();
}

Closure MessageLoop::QuitWhenIdleClosure() {
  // Looks the loop up when it runs, so the closure holds no pointer to a loop that may be gone by
  // then.
  return [] { current()->QuitWhenIdle(); };
}

// The outermost run has depth 1, so a depth of 2 is the first that counts as nested.
bool MessageLoop::IsNested() const { return run_loop_ && run_loop_->run_depth_ > 1; }

void MessageLoop::SetNestableTasksAllowed(bool allowed) {
  // The pump may have been turned away while they were not, and gone to sleep on waiting tasks.
  if (allowed) pump_->ScheduleWork();
  nestable_tasks_allowed_ = allowed;
}

void MessageLoop::AddTaskObserver(TaskObserver* observer) { task_observers_.AddObserver(observer); }

void MessageLoop::RemoveTaskObserver(TaskObserver* observer) {
  task_observers_.RemoveObserver(observer);
}

void MessageLoop::AddDestructionObserver(DestructionObserver* observer) {
  destruction_observers_.AddObserver(observer);
}

void MessageLoop::RemoveDestructionObserver(DestructionObserver* observer) {
  destruction_observers_.RemoveObserver(observer);
}

// Tasks already moved to the loop's own queues do not count.
bool MessageLoop::IsIdleForTesting() { return incoming_task_queue_->IsIdleForTesting(); }

// Runs one task at most, so that the pump can serve descriptors and delayed tasks in between.
bool MessageLoop::DoWork() {
  // A task is still running and has not allowed nesting. Waiting tasks stay queued, and the pump
  // is told that nothing was done.
  if (!nestable_tasks_allowed_) return false;
  while (ReloadWorkQueue()) {
    PendingTask pending_task = work_queue_.Pop();
    // Setting a delayed task aside, like deferring a non-nestable one, is not work done, so the
    // search goes on until a task runs or none is left.
    if (!pending_task.delayed_run_time.is_null()) {
      AddToDelayedWorkQueue(std::move(pending_task));
    } else if (DeferOrRun(std::move(pending_task))) {
      return true;
    }
  }
  return false;
}

bool MessageLoop::DoDelayedWork(TimeTicks* next_delayed_work_time) {
  if (!nestable_tasks_allowed_ || delayed_work_queue_.empty()) {
    // A null time tells the pump that there is no delayed task to wait for.
    recent_time_ = *next_delayed_work_time = TimeTicks();
    return false;
  }

  const TimeTicks run_time = delayed_work_queue_.top().delayed_run_time;
  // The clock is read only when the cached time does not settle the matter. With tasks due at 100
  // and 105 and a cached 90, the first call reads, say, 106 and runs the first task; the next call
  // runs the second without a reading, as 105 is not after 106.
  if (run_time > recent_time_) recent_time_ = TimeTicks::Now();
  if (run_time > recent_time_) {
    *next_delayed_work_time = run_time;
    return false;
  }

  // Taken off the queue before it runs, because the task may start a nested run that comes back
  // here.
  PendingTask pending_task = delayed_work_queue_.Pop();
  if (!delayed_work_queue_.empty()) {
    *next_delayed_work_time = delayed_work_queue_.top().delayed_run_time;
  }
  return DeferOrRun(std::move(pending_task));
}

bool MessageLoop::DoIdleWork() {
  // Runs one deferred task per call, and only in the outermost run, where non-nestable tasks may
  // run again. Returning true keeps a pending quit from taking effect before they are done.
  if (!IsNested() && !deferred_non_nestable_work_queue_.empty()) {
    RunTask(deferred_non_nestable_work_queue_.Pop());
    return true;
  }
  if (run_loop_ && run_loop_->quit_when_idle_) pump_->Quit();
  return false;
}

void MessageLoop::RunHandler() {
  StartHistogrammer();
  pump_->Run(this);
}

void MessageLoop::StartHistogrammer() {
  // An existing histogram is kept, so later and nested runs add to the same one.
  if (!g_histogrammer_enabled || message_histogram_ || !StatisticsRecorder::IsActive()) return;
  message_histogram_ = LinearHistogram::FactoryGetWithRangeDescription(
      "MsgLoop:" + thread_name_, kTaskRunEvent, kLastEvent, kLastEvent + 1,
      HistogramBase::kHexRangePrintingFlag, kEventDescriptions);
}

bool MessageLoop::ReloadWorkQueue() {
  // The incoming queue is asked only when the local one is empty, which its swap requires. This
  // keeps posting order and takes the lock once per batch.
  if (work_queue_.empty()) incoming_task_queue_->ReloadWorkQueue(&work_queue_);
  return !work_queue_.empty();
}

void MessageLoop::AddToDelayedWorkQueue(PendingTask&& pending_task) {
  // Saved first, because the task is moved away on the next line.
  const int64_t sequence_number = pending_task.sequence_number;
  delayed_work_queue_.Push(std::move(pending_task));
  const PendingTask& first = delayed_work_queue_.top();
  // The pump needs a new wake-up only if this task became the earliest. With the first due at 50,
  // one due at 30 moves the wake-up forward, while one due at 80 changes nothing.
  if (first.sequence_number == sequence_number) pump_->ScheduleDelayedWork(first.delayed_run_time);
}

bool MessageLoop::DeferOrRun(PendingTask&& pending_task) {
  // Checked as the task comes up, not when it was posted, since only then is the depth of the run
  // known.
  if (!pending_task.nestable && IsNested()) {
    deferred_non_nestable_work_queue_.Push(std::move(pending_task));
    return false;
  }
  RunTask(pending_task);
  return true;
}

void MessageLoop::RunTask(const PendingTask& pending_task) {
  // Closed before the observers are told, so that a run nested in them or in the task finds
  // DoWork() and DoDelayedWork() shut unless it allows tasks.
  nestable_tasks_allowed_ = false;
  if (message_histogram_) message_histogram_->Add(kTaskRunEvent);

  trace_event::TraceCategory& category = trace_event::g_toplevel_category;
  const Location& source = pending_task.posted_from;
  const trace_event::ScopedTraceMemory trace_memory(category.name(), source.function_name());
  const trace_event::ScopedTraceEvent trace(category, "MessageLoop::RunTask", source);

  task_observers_.Notify(&TaskObserver::WillProcessTask, pending_task);
  task_annotator_.RunTask(kQueueName, pending_task);
  task_observers_.Notify(&TaskObserver::DidProcessTask, pending_task);
  nestable_tasks_allowed_ = true;
}

// Tasks are destroyed in the order they would have run, in case one depends on another.
bool MessageLoop::DeletePendingTasks() {
  // Noted before the queues are emptied, because the destructor uses the answer to decide whether
  // another pass is needed.
  const bool had_tasks = !work_queue_.empty() || !deferred_non_nestable_work_queue_.empty() ||
                         !delayed_work_queue_.empty();
  while (!work_queue_.empty()) {
    PendingTask pending_task = work_queue_.Pop();
    // Delayed tasks join the others in due order and are destroyed last; an immediate one dies at
    // the end of this iteration. The push bypasses AddToDelayedWorkQueue(), as the pump needs no
    // wake-up and is null in a loop that was never bound.
    if (!pending_task.delayed_run_time.is_null()) delayed_work_queue_.Push(std::move(pending_task));
  }
  while (!deferred_non_nestable_work_queue_.empty()) deferred_non_nestable_work_queue_.Pop();
  while (!delayed_work_queue_.empty()) delayed_work_queue_.Pop();
  return had_tasks;
}

}  // namespace base
