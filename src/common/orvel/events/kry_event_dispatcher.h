#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/orvel/events/kry_event_base.h"

namespace kry {

class KRYEventHandlerBase;

// Hands an event to every handler registered for its type. Owned by an endpoint engine; any thread
// may call it. It owns no handler, and a removed one must still outlive the events posted to it.
class KRYEventDispatcher {
 public:
  virtual ~KRYEventDispatcher() = default;

  // Adding a pair twice, or removing one that is not there, changes nothing.
  virtual void AddObserver(KRYEventType type, KRYEventHandlerBase* handler);
  virtual void RemoveObserver(KRYEventType type, KRYEventHandlerBase* handler);

  // Holds the lock throughout, so that nothing reaches a handler once its removal has returned. An
  // override of HandleKRYEvent() must therefore not call this dispatcher.
  void DispatchEvent(std::shared_ptr<KRYEventBase> event);

 private:
  using Observers = std::unordered_multimap<KRYEventType, KRYEventHandlerBase*>;
  static constexpr size_t kInitialBuckets = 10;

  Observers::iterator Find(KRYEventType type, KRYEventHandlerBase* handler);

  Observers observers_{kInitialBuckets};
  std::mutex mutex_;
};

}  // namespace kry
