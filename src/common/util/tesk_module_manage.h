#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>

#include "common/util/module_threads.h"

namespace base {

class Thread;

// Owns the module threads and knows which loop serves each module. A singleton of the exit manager.
// The main thread starts and stops the threads; any thread may ask for a loop.
class tesk_module_manage {
 public:
  static constexpr size_t kThreadCount = 10;

  static tesk_module_manage* GetInstance();

  tesk_module_manage();
  ~tesk_module_manage();

  // Both leave a thread that already runs alone.
  void init();
  void init_krys_thread();

  // The thread of MODULE_KRYS_STATUS_REPORTER goes on until the manager is destroyed.
  void stopAllThread();

  // Null for a value that is no module with a running thread.
  MessageLoop* get(TESK_MODULE_TYPE module) const;

 private:
  void StartThread(size_t slot);
  void SetLoop(size_t slot, MessageLoop* loop);

  // Declared first, because the threads may still ask for loops while they are being destroyed.
  std::array<std::atomic<MessageLoop*>, MODULE_MAX> loops_ = {};
  std::array<std::unique_ptr<Thread>, kThreadCount> threads_;
};

}  // namespace base
