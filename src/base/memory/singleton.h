#pragma once

#include <atomic>
#include <cstdint>

#include "base/lazy_instance.h"

namespace base {

// Deleted by the exit manager. A T that hides its constructor befriends this, whichever of the
// two traits it uses.
template <typename T>
struct DefaultSingletonTraits {
  static constexpr bool kRegisterAtExit = true;
  static T* New() { return new T(); }
  static void Delete(T* instance) { delete instance; }
};

// Never deleted.
template <typename T>
struct LeakySingletonTraits : DefaultSingletonTraits<T> {
  static constexpr bool kRegisterAtExit = false;
};

// A process-wide T, made on the heap by whichever thread first calls get(). T's constructor must
// not call get() itself, nor wait for a thread that does.
template <typename T, typename Traits = DefaultSingletonTraits<T>, typename Differentiator = T>
class Singleton {
 public:
  static T* get() {
    const uintptr_t word = instance_.load(std::memory_order_acquire);
    return word > internal::kBeingCreated ? reinterpret_cast<T*>(word) : Create();
  }

 private:
  static T* Create() {
    if (!internal::NeedsLazyInstance(&instance_)) {
      return reinterpret_cast<T*>(internal::WaitForInstance(&instance_));
    }
    T* instance = Traits::New();
    void (*destructor)(void*) = nullptr;
    if constexpr (Traits::kRegisterAtExit) destructor = instance ? &OnExit : nullptr;
    internal::CompleteLazyInstance(&instance_, reinterpret_cast<uintptr_t>(instance), nullptr,
                                   destructor);
    return instance;
  }

  static void OnExit(void* /*unused*/) {
    Traits::Delete(reinterpret_cast<T*>(instance_.load(std::memory_order_acquire)));
    instance_.store(0, std::memory_order_release);
  }

  static constinit inline internal::InstanceWord instance_{0};
};

}  // namespace base
