#pragma once

#include <memory>
#include <string>

namespace kry {

class LumoConfigItem;

// Is told about changes in the configuration store. The store does not own its observers.
class LumoConfigObserver {
 public:
  enum OperationType : int { kAdded = 0, kModified = 1, kDeleted = 2 };

  // Runs on the source's thread under the store's observer lock, so it must not add, remove or look
  // up observers. `item` is null for the deletion of an item that only a source supplied.
  virtual void OnConfigItemUpdated(std::shared_ptr<LumoConfigItem> item,
                                   OperationType operation) = 0;
  virtual std::string GetObserverType() { return {}; }

 protected:
  ~LumoConfigObserver() = default;
};

}  // namespace kry
