#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

// Holds one reference to an object that has AddRef() and Release().
template <typename T>
class scoped_refptr {
 public:
  using element_type = T;

  constexpr scoped_refptr() = default;
  constexpr scoped_refptr(std::nullptr_t) {}
  scoped_refptr(T* object) : object_(object) {
    if (object_) object_->AddRef();
  }
  scoped_refptr(const scoped_refptr& other) : scoped_refptr(other.object_) {}
  scoped_refptr(scoped_refptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}

  template <typename U>
  requires std::convertible_to<U*, T*> scoped_refptr(scoped_refptr<U> other)
      : object_(std::exchange(other.object_, nullptr)) {}

  ~scoped_refptr() {
    if (object_) object_->Release();
  }

  // The old object is released last, when this pointer already holds the new one.
  scoped_refptr& operator=(scoped_refptr other) noexcept {
    swap(other);
    return *this;
  }

  T* get() const { return object_; }
  T& operator*() const { return *object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  void reset() { *this = nullptr; }
  void swap(scoped_refptr& other) noexcept { std::swap(object_, other.object_); }

  template <typename U>
  bool operator==(const scoped_refptr<U>& other) const {
    return object_ == other.get();
  }
  bool operator==(const T* other) const { return object_ == other; }

 private:
  template <typename U>
  friend class scoped_refptr;

  T* object_ = nullptr;
};

namespace base {
namespace subtle {

class RefCountedBase {
 public:
  RefCountedBase(const RefCountedBase&) = delete;
  RefCountedBase& operator=(const RefCountedBase&) = delete;

  bool HasOneRef() const { return count_ == 1; }
  void AddRef() const { ++count_; }

 protected:
  RefCountedBase() = default;
  ~RefCountedBase() = default;

  // True when that was the last reference.
  bool Release() const { return --count_ == 0; }

 private:
  mutable int32_t count_ = 0;
};

class RefCountedThreadSafeBase {
 public:
  RefCountedThreadSafeBase(const RefCountedThreadSafeBase&) = delete;
  RefCountedThreadSafeBase& operator=(const RefCountedThreadSafeBase&) = delete;

  bool HasOneRef() const { return count_.load(std::memory_order_acquire) == 1; }
  void AddRef() const { count_.fetch_add(1, std::memory_order_relaxed); }

 protected:
  RefCountedThreadSafeBase() = default;
  ~RefCountedThreadSafeBase() = default;

  // True when that was the last reference.
  bool Release() const { return count_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

 private:
  mutable std::atomic<int32_t> count_{0};
};

}  // namespace subtle

// Base of a shared object that stays on one thread. A T that hides its destructor befriends this.
template <typename T>
class RefCounted : public subtle::RefCountedBase {
 public:
  // Inlined, two releases in a row would draw a false warning of a use after free.
  [[gnu::noinline]] void Release() const {
    if (RefCountedBase::Release()) delete static_cast<const T*>(this);
  }

 protected:
  RefCounted() = default;
  ~RefCounted() = default;
};

template <typename T>
struct DefaultRefCountedThreadSafeTraits;

// Base of an object shared between threads. The thread that drops the last reference hands it to
// Traits::Destruct. A T that hides its destructor befriends this.
template <typename T, typename Traits = DefaultRefCountedThreadSafeTraits<T>>
class RefCountedThreadSafe : public subtle::RefCountedThreadSafeBase {
 public:
  [[gnu::noinline]] void Release() const {
    if (RefCountedThreadSafeBase::Release()) Traits::Destruct(static_cast<const T*>(this));
  }

 protected:
  RefCountedThreadSafe() = default;
  ~RefCountedThreadSafe() = default;

 private:
  friend struct DefaultRefCountedThreadSafeTraits<T>;
  static void Delete(const T* object) { delete object; }
};

template <typename T>
struct DefaultRefCountedThreadSafeTraits {
  static void Destruct(const T* object) { RefCountedThreadSafe<T>::Delete(object); }
};

template <typename T, typename... Args>
scoped_refptr<T> MakeRefCounted(Args&&... args) {
  return new T(std::forward<Args>(args)...);
}

}  // namespace base
