#include "common/orvel/events/kry_event_dispatcher.h"

#include "base/logging.h"
#include "common/orvel/events/kry_event_handler_base.h"

namespace kry {

void KRYEventDispatcher::AddObserver(KRYEventType type, KRYEventHandlerBase* handler) {
  CHECK(handler);
  std::lock_guard lock(mutex_);
  if (Find(type, handler) == observers_.end()) observers_.emplace(type, handler);
}

void KRYEventDispatcher::RemoveObserver(KRYEventType type, KRYEventHandlerBase* handler) {
  std::lock_guard lock(mutex_);
  if (const auto entry = Find(type, handler); entry != observers_.end()) observers_.erase(entry);
}

void KRYEventDispatcher::DispatchEvent(std::shared_ptr<KRYEventBase> event) {
  CHECK(event);
  std::lock_guard lock(mutex_);
  for (auto [entry, end] = observers_.equal_range(event->GetEventType()); entry != end; ++entry) {
    entry->second->HandleKRYEvent(event);
  }
}

KRYEventDispatcher::Observers::iterator KRYEventDispatcher::Find(KRYEventType type,
                                                                 KRYEventHandlerBase* handler) {
  for (auto [entry, end] = observers_.equal_range(type); entry != end; ++entry) {
    if (entry->second == handler) return entry;
  }
  return observers_.end();
}

}  // namespace kry
