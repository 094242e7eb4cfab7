/*
 * Alternates on one thread between a delegate's tasks and libevent's ready descriptors, and blocks
 * in libevent when a pass did nothing. Libevent calls back for a byte in the wakeup pipe, for the
 * delayed-work timer, and for a watched descriptor, whose watcher is then told. The first and last
 * of these set processed_io_events_, which the next DispatchReadyEvents() reads and clears, so
 * events handled during the sleep count as work too.
 */
#include "base/message_loop/message_pump_libevent.h"

#include <event2/event.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/eintr.h"
#include "base/logging.h"
#include "base/trace_event/scoped_trace_memory.h"
#include "base/trace_event/trace_event.h"

namespace base {
namespace {

using Mode = MessagePumpLibevent::Mode;

constexpr short kWatchFlags = EV_READ | EV_WRITE | EV_PERSIST;

short EventFlags(bool persistent, Mode mode) {
  short flags = persistent ? EV_PERSIST : 0;
  if (mode == Mode::kRead || mode == Mode::kReadWrite) flags |= EV_READ;
  if (mode == Mode::kWrite || mode == Mode::kReadWrite) flags |= EV_WRITE;
  return flags;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  return fcntl(fd, F_SETFL, (flags == -1 ? 0 : flags) | O_NONBLOCK) == 0;
}

// On Linux an interrupted close() has already released the descriptor, so EINTR is neither
// reported nor retried. A negative fd means the pipe was not set up.
void ClosePipeEnd(int fd) {
  if (fd >= 0 && close(fd) != 0 && errno != EINTR) PLOG(ERROR) << "close";
}

}  // namespace

void MessagePumpLibevent::Deleter::operator()(event* event) const { event_free(event); }

void MessagePumpLibevent::Deleter::operator()(event_base* base) const { event_base_free(base); }

MessagePumpLibevent::FileDescriptorWatcher::~FileDescriptorWatcher() {
  StopWatchingFileDescriptor();
  if (was_destroyed_) *was_destroyed_ = true;
}

// Takes the event out first, so a second call finds nothing and succeeds. The null watcher_ also
// makes a notification in progress skip its read half.
bool MessagePumpLibevent::FileDescriptorWatcher::StopWatchingFileDescriptor() {
  const EventPtr watch = std::move(event_);
  if (!watch) return true;
  std::exchange(pump_, nullptr)->controllers_.erase(this);
  watcher_ = nullptr;
  return event_del(watch.get()) == 0;
}

MessagePumpLibevent::MessagePumpLibevent() : event_base_(event_base_new()) {
  CHECK(event_base_);
  InitWakeup();
}

// Each stop erases its controller from the set, so the loop takes a fresh begin() every time. The
// wakeup event goes before its descriptor is closed.
MessagePumpLibevent::~MessagePumpLibevent() {
  while (!controllers_.empty()) (*controllers_.begin())->StopWatchingFileDescriptor();
  wakeup_event_.reset();
  ClosePipeEnd(wakeup_write_fd_);
  ClosePipeEnd(wakeup_read_fd_);
}

void MessagePumpLibevent::InitWakeup() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    const int error = errno;
    LOG(ERROR) << "pipe() failed, errno: " << error;
    return;
  }
  for (const int i : {0, 1}) {
    if (SetNonBlocking(ends[i])) continue;
    const int error = errno;
    LOG(ERROR) << "SetNonBlocking for pipe fd[" << i << "] failed, errno: " << error;
    for (const int end : ends) ClosePipeEnd(end);
    return;
  }
  wakeup_read_fd_ = ends[0];
  wakeup_write_fd_ = ends[1];
  wakeup_event_.reset(
      event_new(event_base_.get(), wakeup_read_fd_, EV_READ | EV_PERSIST, &OnWakeup, this));
  event_add(wakeup_event_.get(), nullptr);
}

bool MessagePumpLibevent::WatchFileDescriptor(int fd, bool persistent, Mode mode,
                                              FileDescriptorWatcher* controller, Watcher* watcher) {
  short flags = EventFlags(persistent, mode);
  if (const event* earlier = controller->event_.get()) {
    const bool same_descriptor = event_get_fd(earlier) == fd;
    // A persistent kRead watch followed by a one-shot kWrite call gives EV_READ, EV_WRITE and
    // EV_PERSIST. A one-shot watch that has fired still holds its event, so renewing it comes
    // through here too.
    flags |= event_get_events(earlier) & kWatchFlags;
    controller->StopWatchingFileDescriptor();
    if (!same_descriptor) return false;
  }

  EventPtr watch(event_new(event_base_.get(), fd, flags, &OnLibeventNotification, controller));
  // On failure the controller is left without a watch, even if it had one before the call.
  if (!watch || event_add(watch.get(), nullptr) != 0) return false;
  controller->event_ = std::move(watch);
  controller->pump_ = this;
  controller->watcher_ = watcher;
  controllers_.insert(controller);
  return true;
}

void MessagePumpLibevent::Run(Delegate* delegate) {
  // Quit() clears this shared flag, so a nested run has to put back the value of the run around
  // it.
  const bool outer_keeps_running = std::exchange(keep_running_, true);
  const EventPtr timer(evtimer_new(event_base_.get(), &OnTimer, this));
  while (keep_running_) {
    bool did_work = delegate->DoWork();
    if (keep_running_) did_work |= DispatchReadyEvents();
    if (keep_running_) did_work |= delegate->DoDelayedWork(&delayed_work_time_);
    if (keep_running_ && !did_work) did_work = delegate->DoIdleWork();
    if (keep_running_ && !did_work) WaitForWork(timer.get());
  }
  keep_running_ = outer_keeps_running;
}

void MessagePumpLibevent::Quit() {
  keep_running_ = false;
  ScheduleWork();
}

void MessagePumpLibevent::ScheduleWork() {
  // A full pipe wakes the pump just as well.
  const char byte = 0;
  RetryOnEintr([&] { return write(wakeup_write_fd_, &byte, 1); });
}

bool MessagePumpLibevent::DispatchReadyEvents() {
  // Without EVLOOP_ONCE it would go on for as long as any descriptor stays ready.
  event_base_loop(event_base_.get(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
  // A wakeup sets the flag too, so ScheduleWork() brings another pass before any idle work.
  return std::exchange(processed_io_events_, false);
}

void MessagePumpLibevent::WaitForWork(event* timer) {
  if (!delayed_work_time_.is_null()) {
    const TimeDelta delay = delayed_work_time_ - TimeTicks::Now();
    if (delay <= TimeDelta()) {
      delayed_work_time_ = TimeTicks();
      return;
    }
    // A delay of 2.5 seconds becomes 2 seconds and 500000 microseconds.
    const timeval timeout{delay.InSeconds(), delay.InMicroseconds() % kMicrosecondsPerSecond};
    event_add(timer, &timeout);
  }
  event_base_loop(event_base_.get(), EVLOOP_ONCE);
  // Another event may have ended the wait; a timer left pending would cut a later one short.
  event_del(timer);
}

void MessagePumpLibevent::OnWakeup(int fd, short /*flags*/, void* pump) {
  auto* self = static_cast<MessagePumpLibevent*>(pump);
  char byte = 0;
  RetryOnEintr([&] { return read(fd, &byte, 1); });
  self->processed_io_events_ = true;
  event_base_loopbreak(self->event_base_.get());
}

void MessagePumpLibevent::OnTimer(int /*fd*/, short /*flags*/, void* pump) {
  event_base_loopbreak(static_cast<MessagePumpLibevent*>(pump)->event_base_.get());
}

void MessagePumpLibevent::OnLibeventNotification(int fd, short flags, void* controller) {
  static constexpr char kTraceName[] = "MessagePumpLibevent::OnLibeventNotification";
  trace_event::TraceCategory& category = trace_event::g_toplevel_category;
  const trace_event::ScopedTraceEvent trace(category, kTraceName, {{"fd", fd}});
  const trace_event::ScopedTraceMemory trace_memory(category.name(), kTraceName);

  auto* watch = static_cast<FileDescriptorWatcher*>(controller);
  MessagePumpLibevent* pump = watch->pump_;
  pump->processed_io_events_ = true;

  if (flags & EV_WRITE) {
    bool destroyed = false;
    // The watcher may destroy the controller, so the flag lives on this stack frame, and `watch`
    // is not touched once it is set.
    watch->was_destroyed_ = &destroyed;
    pump->Notify(watch->watcher_, &Watcher::OnFileCanWriteWithoutBlocking, fd);
    if (destroyed) return;
    watch->was_destroyed_ = nullptr;
  }
  // The write callback may have stopped the watch, which nulls watcher_. Nothing uses `watch`
  // after the read callback, so that call needs no flag.
  if ((flags & EV_READ) && watch->watcher_) {
    pump->Notify(watch->watcher_, &Watcher::OnFileCanReadWithoutBlocking, fd);
  }
}

void MessagePumpLibevent::Notify(Watcher* watcher, void (Watcher::*notification)(int), int fd) {
  WillProcessIOEvent();
  (watcher->*notification)(fd);
  DidProcessIOEvent();
}

}  // namespace base
