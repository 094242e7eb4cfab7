#include "common/orvel/events/kry_event_handler_base.h"

#include <utility>

#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/orvel/events/event_text.h"
#include "common/util/log_categories.h"

namespace kry {
namespace {

void LogInterface(KRYEventHandlerBase* from, KRYEventHandlerBase* to, const KRYEventBase* newEvent,
                  std::string_view delay_text) {
  CHECK(from && to && newEvent);
  LOG(INFO) << "[INTERFACE:" << from->GetHandlerName() << "->" << to->GetHandlerName() << "] , ["
            << newEvent->GetEventName() << "]" << delay_text;
  LOG_CATEGORY(*get_debug_log(), "[%s: %s]", newEvent->GetEventName(),
               newEvent->GetEventDetails().c_str());
}

}  // namespace

void KRYEventHandlerBase::HandleKRYEvent(std::shared_ptr<KRYEventBase> event) {
  message_loop_->PostTask(FROM_HERE, [this, event = std::move(event)] { OnKRYEvent(event); });
}

void KRYEventHandlerBase::HandleKRYEvent(std::shared_ptr<KRYEventBase> event,
                                         const base::TimeDelta& delay) {
  message_loop_->PostDelayedTask(
      FROM_HERE, [this, event = std::move(event)] { OnKRYEvent(event); }, delay);
}

void send_kry_event(KRYEventHandlerBase* from, KRYEventHandlerBase* to,
                    std::shared_ptr<KRYEventBase> newEvent) {
  LogInterface(from, to, newEvent.get(), "");
  to->HandleKRYEvent(std::move(newEvent));
}

void send_kry_event(KRYEventHandlerBase* from, KRYEventHandlerBase* to,
                    std::shared_ptr<KRYEventBase> newEvent, const base::TimeDelta& delay) {
  LogInterface(from, to, newEvent.get(), event_text::Join(delay.InSecondsF()));
  to->HandleKRYEvent(std::move(newEvent), delay);
}

}  // namespace kry
