#pragma once

#include <vector>

#include "base/callback.h"
#include "base/synchronization/lock.h"

namespace base {

// Runs the registered callbacks, last one first, when it is destroyed. The first manager lives in
// main's frame; one made later takes over the registrations for as long as it exists, which lets
// a test tear down the singletons it made. Any thread may register.
class AtExitManager {
 public:
  AtExitManager();
  explicit AtExitManager(bool /*shadow*/) : AtExitManager() {}
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  ~AtExitManager();

  // Without a manager these three do nothing.
  static void RegisterCallback(void (*function)(void*), void* argument);
  static void RegisterTask(Closure task);
  // Also runs what the callbacks themselves register.
  static void ProcessCallbacksNow();

 private:
  // Null when none is left.
  Closure TakeNewestTask();

  Lock lock_;
  std::vector<Closure> stack_;
  AtExitManager* const next_manager_;
};

}  // namespace base
