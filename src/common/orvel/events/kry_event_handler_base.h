#pragma once

#include <memory>

#include "base/time/time.h"
#include "common/orvel/events/kry_event_base.h"

namespace base {
class MessageLoop;
}

namespace kry {

class KRYEventSink {
 public:
  virtual void HandleKRYEvent(std::shared_ptr<KRYEventBase> event) = 0;

 protected:
  ~KRYEventSink() = default;
};

// A component that takes events from any thread and processes them on its own loop. Its owner keeps
// it alive until the events sent to it have run.
class KRYEventHandlerBase : public KRYEventSink {
 public:
  // These post the event to the loop.
  void HandleKRYEvent(std::shared_ptr<KRYEventBase> event) override;
  void HandleKRYEvent(std::shared_ptr<KRYEventBase> event, const base::TimeDelta& delay);

  virtual ~KRYEventHandlerBase() = default;

  virtual const char* GetHandlerName() = 0;
  virtual void OnKRYEvent(std::shared_ptr<KRYEventBase> event) = 0;

 protected:
  // Not owned. A subclass sets it before the first event is sent.
  base::MessageLoop* message_loop_ = nullptr;
};

// These log the event and hand it to `to`. No argument may be null.
void send_kry_event(KRYEventHandlerBase* from, KRYEventHandlerBase* to,
                    std::shared_ptr<KRYEventBase> newEvent);
void send_kry_event(KRYEventHandlerBase* from, KRYEventHandlerBase* to,
                    std::shared_ptr<KRYEventBase> newEvent, const base::TimeDelta& delay);

}  // namespace kry
