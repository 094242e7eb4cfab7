/*
 * Runs a message loop on a thread of its own. The starter makes the loop unbound, so tasks can be
 * queued before the new thread runs; ThreadMain() then takes the loop over, binds it and runs it
 * between Init() and CleanUp(). A stop is a task posted to that loop, after which Stop() joins the
 * thread. The lock serialises starting and stopping, while atomics and two events tell other
 * threads how far the new one has come.
 */
#include "base/threading/thread.h"

#include <utility>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "base/threading/thread_local.h"

namespace base {
namespace {

constinit LeakyLazyInstance<ThreadLocalBoolean> g_quit_properly;

}  // namespace

void ThreadQuitHelper() {
  MessageLoop::current()->QuitWhenIdle();
  Thread::SetThreadWasQuitProperly(true);
}

Thread::Thread(std::string name) : name_(std::move(name)) {}

Thread::~Thread() { Stop(); }

bool Thread::Start() { return StartWithOptions(Options()); }

bool Thread::StartWithOptions(const Options& options) {
  const AutoLock lock(thread_lock_);
  CHECK(thread_.is_null()) << name_ << " is started already";
  // After an earlier run the events may still be signalled; GetThreadId() would then return before
  // the new id is stored.
  id_event_.Reset();
  id_ = kInvalidThreadId;
  start_event_.Reset();
  timer_slack_ = options.timer_slack;

  const MessageLoop::Type type =
      options.message_pump_factory ? MessageLoop::Type::kCustom : options.message_loop_type;
  unbound_loop_ = MessageLoop::CreateUnbound(type, options.message_pump_factory);
  // Named here, because other threads may read the name before the new one runs.
  unbound_loop_->set_thread_name(name_);
  task_runner_ = unbound_loop_->task_runner();
  message_loop_ = unbound_loop_.get();

  if (!PlatformThread::CreateWithPriority(options.stack_size, this, &thread_, options.priority)) {
    LOG(ERROR) << "failed to create thread";
    message_loop_ = nullptr;
    unbound_loop_.reset();
    return false;
  }
  return true;
}

bool Thread::StartAndWaitForTesting() {
  if (!Start()) return false;
  WaitUntilThreadStarted();
  return true;
}

bool Thread::WaitUntilThreadStarted() {
  if (!message_loop()) return false;
  start_event_.Wait();
  return true;
}

void Thread::StopSoon() {
  // The exchange lets one caller through, so repeated stops post a single quit task.
  if (!message_loop() || stopping_.exchange(true)) return;
  task_runner_->PostTask(FROM_HERE, &ThreadQuitHelper);
}

void Thread::Stop() {
  const AutoLock lock(thread_lock_);
  if (thread_.is_null()) return;
  StopSoon();
  // Tasks on this thread must not call Stop(): the lock stays held until the thread has ended.
  PlatformThread::Join(std::exchange(thread_, {}));
  stopping_ = false;
}

// True from a successful start, even before the loop runs. After StopSoon() it stays true until
// Run() returns, by way of `running_`.
bool Thread::IsRunning() const { return (message_loop() && !stopping_) || running_; }

PlatformThreadId Thread::GetThreadId() {
  id_event_.Wait();
  return id_;
}

void Thread::SetThreadWasQuitProperly(bool flag) { g_quit_properly.Get().Set(flag); }

void Thread::Run(MessageLoop* message_loop) { message_loop->Run(); }

void Thread::ThreadMain() {
  id_ = PlatformThread::CurrentId();
  id_event_.Signal();
  PlatformThread::SetName(name_);

  // Owned by this frame, so the loop is destroyed on the thread it was bound to, after
  // `message_loop_` is cleared below.
  const std::unique_ptr<MessageLoop> loop = std::move(unbound_loop_);
  loop->BindToCurrentThread();
  loop->SetTimerSlack(timer_slack_);
  Init();

  running_ = true;
  start_event_.Signal();
  Run(loop.get());
  running_ = false;

  CleanUp();
  message_loop_ = nullptr;
}

}  // namespace base
