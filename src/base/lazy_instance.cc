#include "base/lazy_instance.h"

#include "base/at_exit.h"
#include "base/threading/platform_thread.h"

namespace base::internal {

bool NeedsLazyInstance(InstanceWord* word) {
  uintptr_t absent = 0;
  if (word->compare_exchange_strong(absent, kBeingCreated, std::memory_order_acquire)) return true;
  WaitForInstance(word);
  return false;
}

void CompleteLazyInstance(InstanceWord* word, uintptr_t instance, void* lazy_instance,
                          void (*destructor)(void*)) {
  word->store(instance, std::memory_order_release);
  if (destructor) AtExitManager::RegisterCallback(destructor, lazy_instance);
}

uintptr_t WaitForInstance(InstanceWord* word) {
  for (;;) {
    const uintptr_t value = word->load(std::memory_order_acquire);
    if (value != kBeingCreated) return value;
    PlatformThread::YieldCurrentThread();
  }
}

}  // namespace base::internal
