#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "base/message_loop/message_loop.h"
#include "base/synchronization/lock.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/platform_thread.h"

namespace base {

// A named thread that runs a message loop. One other thread starts and stops it; any thread may
// post to it as soon as Start() has returned. A subclass calls Stop() in its own destructor.
class Thread : public PlatformThread::Delegate {
 public:
  struct Options {
    Options() = default;
    Options(MessageLoop::Type type, size_t size) : message_loop_type(type), stack_size(size) {}

    MessageLoop::Type message_loop_type = MessageLoop::Type::kDefault;
    TimerSlack timer_slack = 0;
    // When set, it makes the loop's pump, and the type above is ignored.
    MessageLoop::MessagePumpFactory message_pump_factory;
    // Zero is the system's default.
    size_t stack_size = 0;
    ThreadPriority priority = ThreadPriority::kNormal;
  };

  explicit Thread(std::string name);
  ~Thread() override;

  // True when the thread was created. They do not wait for it to run.
  bool Start();
  bool StartWithOptions(const Options& options);

  bool StartAndWaitForTesting();
  // False when there is no loop to wait for.
  bool WaitUntilThreadStarted();

  // The loop quits once it is idle: ready tasks still run, delayed ones that are not due are
  // deleted. Stop() also waits for the thread's end, after which it may be started again.
  void StopSoon();
  void Stop();

  bool IsRunning() const;

  // Waits until the thread exists.
  PlatformThreadId GetThreadId();

  const std::string& thread_name() const { return name_; }

  // Null before the start and once the thread has left its loop. Whoever may post while the thread
  // stops keeps the loop's task runner, not this pointer.
  MessageLoop* message_loop() const { return message_loop_.load(); }

  // Whether the calling thread's loop was quit by a stop.
  static void SetThreadWasQuitProperly(bool flag);

 protected:
  // These run on the new thread: before, as and after it runs its loop.
  virtual void Init() {}
  virtual void Run(MessageLoop* message_loop);
  virtual void CleanUp() {}

 private:
  void ThreadMain() override;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{false};
  Lock thread_lock_;
  PlatformThreadHandle thread_;
  PlatformThreadId id_ = kInvalidThreadId;
  WaitableEvent id_event_{true, false};
  // Holds the loop until the new thread takes it over.
  std::unique_ptr<MessageLoop> unbound_loop_;
  std::atomic<MessageLoop*> message_loop_{nullptr};
  // Reaches the loop safely even when it has quit by itself.
  scoped_refptr<SingleThreadTaskRunner> task_runner_;
  TimerSlack timer_slack_ = 0;
  const std::string name_;
  WaitableEvent start_event_{true, false};
};

// The task that a stop posts.
void ThreadQuitHelper();

}  // namespace base
