#pragma once

#include <utility>

#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump_libevent.h"

namespace base {

// A loop that also watches file descriptors. A Thread that is started with Type::kIO has one.
class MessageLoopForIO : public MessageLoop {
 public:
  using Mode = MessagePumpLibevent::Mode;
  using Watcher = MessagePumpLibevent::Watcher;
  using FileDescriptorWatcher = MessagePumpLibevent::FileDescriptorWatcher;
  using IOObserver = MessagePumpLibevent::IOObserver;

  MessageLoopForIO() : MessageLoop(Type::kIO) {}

  // Null unless the calling thread's loop is of this class.
  static MessageLoopForIO* current() {
    return dynamic_cast<MessageLoopForIO*>(MessageLoop::current());
  }

  bool WatchFileDescriptor(int fd, bool persistent, Mode mode, FileDescriptorWatcher* controller,
                           Watcher* watcher) {
    return io_pump().WatchFileDescriptor(fd, persistent, mode, controller, watcher);
  }

  void AddIOObserver(IOObserver* observer) { io_pump().AddIOObserver(observer); }
  void RemoveIOObserver(IOObserver* observer) { io_pump().RemoveIOObserver(observer); }

 private:
  friend class MessageLoop;

  // Unbound. A factory must make a MessagePumpLibevent.
  explicit MessageLoopForIO(MessagePumpFactory pump_factory)
      : MessageLoop(Type::kIO, std::move(pump_factory)) {}

  MessagePumpLibevent& io_pump() const { return static_cast<MessagePumpLibevent&>(*pump()); }
};

}  // namespace base
