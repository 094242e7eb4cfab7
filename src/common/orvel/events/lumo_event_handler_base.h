#pragma once

#include <memory>

#include "common/orvel/events/lumo_event_base.h"

namespace base {
class MessageLoop;
}

namespace kry {

class LumoEventSink {
 public:
  virtual ~LumoEventSink() = default;

  virtual void HandleLumoEvent(std::shared_ptr<LumoEventBase> event) = 0;
};

// A component that takes Lumo events from any thread and processes them on its own loop. Its owner
// keeps it alive until the events sent to it have run.
class LumoEventHandlerBase : public LumoEventSink {
 public:
  // Posts the event to the loop.
  void HandleLumoEvent(std::shared_ptr<LumoEventBase> event) override;

  virtual const char* GetHandlerName() = 0;
  virtual void OnLumoEvent(std::shared_ptr<LumoEventBase> event) = 0;

 protected:
  // Not owned. A subclass sets it before the first event is sent.
  base::MessageLoop* message_loop_ = nullptr;
};

void send_lumo_event(LumoEventSink* sink, std::shared_ptr<LumoEventBase> event);

}  // namespace kry
