#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "base/message_loop/message_pump.h"
#include "base/observer_list.h"

struct event;
struct event_base;

namespace base {

// The pump of a loop that also watches file descriptors: it sleeps in libevent, and is woken
// through a pipe. A task may start a nested run, but a watcher may not.
class MessagePumpLibevent : public MessagePump {
  struct Deleter {
    void operator()(event* event) const;
    void operator()(event_base* base) const;
  };
  using EventPtr = std::unique_ptr<event, Deleter>;

 public:
  enum class Mode : int32_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

  class Watcher {
   public:
    virtual void OnFileCanReadWithoutBlocking(int fd) = 0;
    virtual void OnFileCanWriteWithoutBlocking(int fd) = 0;

   protected:
    virtual ~Watcher() = default;
  };

  // Told before and after each call of a watcher.
  class IOObserver {
   public:
    virtual void WillProcessIOEvent() = 0;
    virtual void DidProcessIOEvent() = 0;

   protected:
    virtual ~IOObserver() = default;
  };

  // The watch of one descriptor, which ends when this or the pump is destroyed. Owned by whoever
  // watches; the pump's thread only. Its watcher may destroy it.
  class FileDescriptorWatcher {
   public:
    FileDescriptorWatcher() = default;
    FileDescriptorWatcher(const FileDescriptorWatcher&) = delete;
    FileDescriptorWatcher& operator=(const FileDescriptorWatcher&) = delete;
    ~FileDescriptorWatcher();

    // True when nothing is watched any more.
    bool StopWatchingFileDescriptor();

   private:
    friend class MessagePumpLibevent;

    EventPtr event_;
    MessagePumpLibevent* pump_ = nullptr;
    Watcher* watcher_ = nullptr;
    // While a notification runs, its flag that says this controller is gone.
    bool* was_destroyed_ = nullptr;
  };

  MessagePumpLibevent();
  ~MessagePumpLibevent() override;

  // A watch that is not persistent fires once. A second call with the same controller adds to its
  // watch; with another descriptor it fails and ends that watch.
  bool WatchFileDescriptor(int fd, bool persistent, Mode mode, FileDescriptorWatcher* controller,
                           Watcher* watcher);

  void AddIOObserver(IOObserver* observer) { io_observers_.AddObserver(observer); }
  void RemoveIOObserver(IOObserver* observer) { io_observers_.RemoveObserver(observer); }

  void Run(Delegate* delegate) override;
  void Quit() override;
  void ScheduleWork() override;
  void ScheduleDelayedWork(const TimeTicks& time) override { delayed_work_time_ = time; }

 private:
  static void OnWakeup(int fd, short flags, void* pump);
  static void OnTimer(int fd, short flags, void* pump);
  static void OnLibeventNotification(int fd, short flags, void* controller);

  void InitWakeup();
  bool DispatchReadyEvents();
  void WaitForWork(event* timer);

  void Notify(Watcher* watcher, void (Watcher::*notification)(int), int fd);
  void WillProcessIOEvent() { io_observers_.Notify(&IOObserver::WillProcessIOEvent); }
  void DidProcessIOEvent() { io_observers_.Notify(&IOObserver::DidProcessIOEvent); }

  bool keep_running_ = true;
  bool processed_io_events_ = false;
  TimeTicks delayed_work_time_;
  const std::unique_ptr<event_base, Deleter> event_base_;
  int wakeup_write_fd_ = -1;
  int wakeup_read_fd_ = -1;
  EventPtr wakeup_event_;
  // Their events must not outlive the event base.
  std::set<FileDescriptorWatcher*> controllers_;
  ObserverList<IOObserver> io_observers_;
};

}  // namespace base
