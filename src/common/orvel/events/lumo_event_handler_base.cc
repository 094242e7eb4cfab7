#include "common/orvel/events/lumo_event_handler_base.h"

#include <utility>

#include "base/message_loop/message_loop.h"

namespace kry {

void LumoEventHandlerBase::HandleLumoEvent(std::shared_ptr<LumoEventBase> event) {
  message_loop_->PostTask(FROM_HERE, [this, event = std::move(event)] { OnLumoEvent(event); });
}

void send_lumo_event(LumoEventSink* sink, std::shared_ptr<LumoEventBase> event) {
  sink->HandleLumoEvent(std::move(event));
}

}  // namespace kry
