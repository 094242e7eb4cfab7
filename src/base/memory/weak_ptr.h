#pragma once

// Pointers that turn null when their target goes. They are handed out, tested and invalidated on
// the target's own thread only; any thread may copy, carry and destroy them. To post weakly from
// another thread, copy a WeakPtr that the target's thread made earlier.

#include <concepts>
#include <cstddef>
#include <utility>

#include "base/memory/ref_counted.h"

namespace base {

template <typename T>
class SupportsWeakPtr;
template <typename T>
class WeakPtrFactory;

namespace internal {

class WeakReference {
 public:
  // Outlives the target for as long as a weak pointer refers to it.
  class Flag : public RefCountedThreadSafe<Flag> {
   public:
    void Invalidate() { valid_ = false; }
    bool IsValid() const { return valid_; }

   private:
    bool valid_ = true;
  };

  WeakReference() = default;
  explicit WeakReference(scoped_refptr<const Flag> flag) : flag_(std::move(flag)) {}

  bool is_valid() const { return flag_ && flag_->IsValid(); }

 private:
  scoped_refptr<const Flag> flag_;
};

class WeakReferenceOwner {
 public:
  WeakReferenceOwner() = default;
  WeakReferenceOwner(const WeakReferenceOwner&) = delete;
  WeakReferenceOwner& operator=(const WeakReferenceOwner&) = delete;
  ~WeakReferenceOwner() { Invalidate(); }

  WeakReference GetRef() const;
  bool HasRefs() const { return flag_ && !flag_->HasOneRef(); }
  void Invalidate();

 private:
  mutable scoped_refptr<WeakReference::Flag> flag_;
};

class WeakPtrBase {
 protected:
  WeakPtrBase() = default;
  explicit WeakPtrBase(WeakReference reference) : reference_(std::move(reference)) {}

  [[gnu::cold]] static void FailDereference();

  WeakReference reference_;
};

}  // namespace internal

template <typename T>
class WeakPtr : public internal::WeakPtrBase {
 public:
  WeakPtr() = default;
  WeakPtr(std::nullptr_t) {}

  template <typename U>
  requires std::convertible_to<U*, T*> WeakPtr(const WeakPtr<U>& other)
      : WeakPtrBase(other), target_(other.target_) {}

  T* get() const { return reference_.is_valid() ? target_ : nullptr; }
  explicit operator bool() const { return get() != nullptr; }

  // Fatal when the target is gone.
  T* operator->() const {
    if (!get()) FailDereference();
    return get();
  }
  T& operator*() const { return *operator->(); }

  void reset() { *this = WeakPtr(); }

 private:
  template <typename U>
  friend class WeakPtr;
  friend class SupportsWeakPtr<T>;
  friend class WeakPtrFactory<T>;

  WeakPtr(internal::WeakReference reference, T* target)
      : WeakPtrBase(std::move(reference)), target_(target) {}

  T* target_ = nullptr;
};

// Hands out weak pointers to its target. Make it the target's last member, so that they turn null
// before any other member is destroyed.
template <typename T>
class WeakPtrFactory {
 public:
  explicit WeakPtrFactory(T* target) : target_(target) {}

  WeakPtr<T> GetWeakPtr() const { return WeakPtr<T>(owner_.GetRef(), target_); }

  // Pointers handed out later are valid again.
  void InvalidateWeakPtrs() { owner_.Invalidate(); }
  bool HasWeakPtrs() const { return owner_.HasRefs(); }

 private:
  internal::WeakReferenceOwner owner_;
  T* const target_;
};

// Base of a T that hands out weak pointers to itself. They stay valid while ~T runs.
template <typename T>
class SupportsWeakPtr {
 public:
  WeakPtr<T> AsWeakPtr() { return WeakPtr<T>(owner_.GetRef(), static_cast<T*>(this)); }

 protected:
  SupportsWeakPtr() = default;
  ~SupportsWeakPtr() = default;

 private:
  internal::WeakReferenceOwner owner_;
};

}  // namespace base
