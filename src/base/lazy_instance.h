#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

namespace base {
namespace internal {

// 0 before an object is made, kBeingCreated while one thread makes it, and then its address.
using InstanceWord = std::atomic<uintptr_t>;
inline constexpr uintptr_t kBeingCreated = 1;

// True for the one caller that must make the object. The others return once it is published.
bool NeedsLazyInstance(InstanceWord* word);

// Publishes the object and, unless `destructor` is null, has the exit manager call it with
// `lazy_instance`.
void CompleteLazyInstance(InstanceWord* word, uintptr_t instance, void* lazy_instance,
                          void (*destructor)(void*));

uintptr_t WaitForInstance(InstanceWord* word);

template <typename T>
struct LeakyLazyInstanceTraits {
  static constexpr bool kRegisterAtExit = false;
  static T* New(void* storage) { return new (storage) T(); }
  static void Delete(T* /*instance*/) {}
};

}  // namespace internal

template <typename T>
struct DefaultLazyInstanceTraits {
  static constexpr bool kRegisterAtExit = true;
  static T* New(void* storage) { return new (storage) T(); }
  static void Delete(T* instance) { instance->~T(); }
};

// A process-wide T, built in place by whichever thread first asks and destroyed by the exit
// manager. It has no constructor or destructor to run, so static initialisers may use it:
//
//   constinit base::LazyInstance<Table> g_table;
template <typename T, typename Traits = DefaultLazyInstanceTraits<T>>
class LazyInstance {
 public:
  T& Get() { return *Pointer(); }

  T* Pointer() {
    if (T* existing = instance()) [[likely]] {
      return existing;
    }
    if (internal::NeedsLazyInstance(&word_)) {
      internal::CompleteLazyInstance(&word_, reinterpret_cast<uintptr_t>(Traits::New(storage_)),
                                     this, Traits::kRegisterAtExit ? &OnExit : nullptr);
    }
    return instance();
  }

  // Null until the object exists.
  T* instance() const {
    const uintptr_t word = word_.load(std::memory_order_acquire);
    return word > internal::kBeingCreated ? reinterpret_cast<T*>(word) : nullptr;
  }

 private:
  static void OnExit(void* lazy_instance) {
    auto* self = static_cast<LazyInstance*>(lazy_instance);
    Traits::Delete(self->instance());
    self->word_.store(0, std::memory_order_release);
  }

  internal::InstanceWord word_{0};
  alignas(T) alignas(uintptr_t) std::byte storage_[sizeof(T)]{};
};

// For objects that threads still use while the process exits: never destroyed.
template <typename T>
using LeakyLazyInstance = LazyInstance<T, internal::LeakyLazyInstanceTraits<T>>;

}  // namespace base
