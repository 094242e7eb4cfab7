#pragma once

#include <pthread.h>

namespace base {
namespace internal {

// A POSIX thread-specific key without a destructor.
struct ThreadLocalPlatform {
  using SlotType = pthread_key_t;

  // Fatal when the process has no key left.
  static void AllocateSlot(SlotType* slot);
  static void FreeSlot(SlotType slot) { pthread_key_delete(slot); }
  static void* GetValueFromSlot(SlotType slot) { return pthread_getspecific(slot); }
  static void SetValueInSlot(SlotType slot, const void* value) { pthread_setspecific(slot, value); }
};

}  // namespace internal

// One pointer for each thread, null at first and never owned. A process-wide one belongs in a
// LeakyLazyInstance.
template <typename T>
class ThreadLocalPointer {
 public:
  ThreadLocalPointer() { Platform::AllocateSlot(&slot_); }
  ThreadLocalPointer(const ThreadLocalPointer&) = delete;
  ThreadLocalPointer& operator=(const ThreadLocalPointer&) = delete;
  ~ThreadLocalPointer() { Platform::FreeSlot(slot_); }

  T* Get() const { return static_cast<T*>(Platform::GetValueFromSlot(slot_)); }
  void Set(T* value) { Platform::SetValueInSlot(slot_, value); }

 private:
  using Platform = internal::ThreadLocalPlatform;

  Platform::SlotType slot_{};
};

// One flag for each thread, false at first.
class ThreadLocalBoolean {
 public:
  bool Get() const { return pointer_.Get() != nullptr; }
  void Set(bool value) { pointer_.Set(value ? this : nullptr); }

 private:
  ThreadLocalPointer<void> pointer_;
};

}  // namespace base
