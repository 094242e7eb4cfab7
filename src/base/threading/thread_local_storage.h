#pragma once

#include <atomic>
#include <cstdint>

#include "base/threading/thread_local.h"

namespace base {
namespace internal {

// The one POSIX key behind all slots. Its value is a thread's vector of slot values.
struct PlatformThreadLocalStorage {
  using TLSKey = ThreadLocalPlatform::SlotType;

  static constexpr TLSKey TLS_KEY_OUT_OF_INDEXES = 0x7FFFFFFF;

  static bool AllocTLS(TLSKey* key);
  static void FreeTLS(TLSKey key) { ThreadLocalPlatform::FreeSlot(key); }
  static void* GetTLSValue(TLSKey key) { return ThreadLocalPlatform::GetValueFromSlot(key); }
  static void SetTLSValue(TLSKey key, void* value) {
    ThreadLocalPlatform::SetValueInSlot(key, value);
  }

  static void OnThreadExit(void* value);
};

}  // namespace internal

// Per-thread values that are destroyed when their thread ends, the newest slot first. A process
// can initialise 255 slots in its life, freed ones included; the next is fatal.
class ThreadLocalStorage {
 public:
  // Called for values that are not null. It may set other slots, which are then destroyed too.
  using Destructor = void (*)(void* value);

  // A slot in static storage. Its user sees to it that only one thread calls Initialize.
  struct StaticSlot {
    // `destructor` may be null.
    void Initialize(Destructor destructor);
    bool initialized() const { return initialized_.load(std::memory_order_acquire) != 0; }

    // Values that threads still hold are not destroyed.
    void Free();

    void* Get() const;
    void Set(void* value);

    std::atomic<int32_t> initialized_{0};
    int32_t slot_ = 0;
  };

  // A slot that is initialised when it is made.
  class Slot : private StaticSlot {
   public:
    explicit Slot(Destructor destructor = nullptr) { Initialize(destructor); }

    using StaticSlot::Free;
    using StaticSlot::Get;
    using StaticSlot::initialized;
    using StaticSlot::Set;
  };

  ThreadLocalStorage() = delete;
};

}  // namespace base
