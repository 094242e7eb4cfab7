#include "base/timer/timer.h"

#include <memory>
#include <utility>

#include "base/message_loop/thread_task_runner_handle.h"

namespace base {
namespace {

TimeTicks RunTimeAfter(TimeDelta delay) {
  return delay > TimeDelta() ? TimeTicks::Now() + delay : TimeTicks();
}

}  // namespace

// What a timer posts; the posted closure owns it. The timer cuts the link when it no longer wants
// to hear from it.
class BaseTimerTaskInternal {
 public:
  explicit BaseTimerTaskInternal(Timer* timer) : timer_(timer) {}

  // Still linked, it was dropped unrun by a loop that is gone.
  ~BaseTimerTaskInternal() {
    if (timer_) timer_->Stop();
    // Releasing the user's task may have destroyed the timer, which cuts the link.
    if (timer_) timer_->AbandonScheduledTask();
  }

  void Run() {
    Timer* timer = timer_;
    if (!timer) return;
    timer->AbandonScheduledTask();
    timer->RunScheduledTask();
  }

  void Abandon() { timer_ = nullptr; }

 private:
  Timer* timer_;
};

Timer::Timer(bool retain_user_task, bool is_repeating)
    : is_repeating_(is_repeating), retain_user_task_(retain_user_task) {}

Timer::Timer(const tracked_objects::Location& posted_from, TimeDelta delay, Closure user_task,
             bool is_repeating)
    : Timer(true, is_repeating) {
  SetTaskInfo(posted_from, delay, std::move(user_task));
}

Timer::~Timer() { AbandonScheduledTask(); }

void Timer::SetTaskRunner(scoped_refptr<SingleThreadTaskRunner> task_runner) {
  task_runner_ = std::move(task_runner);
}

void Timer::Start(const tracked_objects::Location& posted_from, TimeDelta delay,
                  Closure user_task) {
  SetTaskInfo(posted_from, delay, std::move(user_task));
  Reset();
}

void Timer::Stop() {
  is_running_ = false;
  if (!retain_user_task_) user_task_.Reset();
}

void Timer::Reset() {
  if (scheduled_task_) {
    desired_run_time_ = RunTimeAfter(delay_);
    // One that comes too early posts a continuation for the rest of the time.
    if (desired_run_time_ >= scheduled_run_time_) {
      is_running_ = true;
      return;
    }
    AbandonScheduledTask();
  }
  PostNewScheduledTask(delay_);
}

void Timer::SetTaskInfo(const tracked_objects::Location& posted_from, TimeDelta delay,
                        Closure user_task) {
  posted_from_ = posted_from;
  delay_ = delay;
  user_task_ = std::move(user_task);
}

scoped_refptr<SingleThreadTaskRunner> Timer::GetTaskRunner() const {
  return task_runner_ ? task_runner_ : ThreadTaskRunnerHandle::Get();
}

void Timer::PostNewScheduledTask(TimeDelta delay) {
  auto task = std::make_unique<BaseTimerTaskInternal>(this);
  scheduled_task_ = task.get();
  is_running_ = true;
  scheduled_run_time_ = desired_run_time_ = RunTimeAfter(delay);
  // Last, because a refused post destroys the task, which stops this timer.
  GetTaskRunner()->PostDelayedTask(
      posted_from_, Bind(&BaseTimerTaskInternal::Run, Owned(std::move(task))), delay);
}

void Timer::AbandonScheduledTask() {
  if (scheduled_task_) std::exchange(scheduled_task_, nullptr)->Abandon();
}

void Timer::RunScheduledTask() {
  if (!is_running_) return;
  if (desired_run_time_ > scheduled_run_time_) {
    const TimeDelta remaining = desired_run_time_ - TimeTicks::Now();
    if (remaining > TimeDelta()) return PostNewScheduledTask(remaining);
  }

  // A copy, since stopping may release the task and the task may destroy this timer.
  const Closure task = user_task_;
  if (is_repeating_) {
    PostNewScheduledTask(delay_);
  } else {
    Stop();
  }
  task.Run();
}

}  // namespace base
