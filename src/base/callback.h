#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/memory/ref_counted.h"

namespace base {

template <typename Signature>
class Callback;

using Closure = Callback<void()>;

namespace internal {

// What all copies of one callback share. Destroyed by the thread that drops the last copy.
class BindStateBase : public subtle::RefCountedThreadSafeBase {
 public:
  void Release() const;

 protected:
  // A plain function in place of a virtual destructor spares each bind site a vtable.
  using DestroyFunction = void (*)(const BindStateBase*);

  explicit BindStateBase(DestroyFunction destroy) : destroy_(destroy) {}
  ~BindStateBase() = default;

 private:
  const DestroyFunction destroy_;
};

// The state of a callback that is made straight from a lambda.
template <typename Functor>
struct FunctorState final : BindStateBase {
  template <typename F>
  FunctorState(std::in_place_t, F&& f) : BindStateBase(&Destroy), functor(std::forward<F>(f)) {}

  static void Destroy(const BindStateBase* state) {
    delete static_cast<const FunctorState*>(state);
  }

  template <typename R, typename... Args>
  static R Invoke(BindStateBase* state, Args&&... args) {
    return static_cast<R>(static_cast<FunctorState*>(state)->functor(std::forward<Args>(args)...));
  }

  Functor functor;
};

// The part of a callback that does not depend on its signature.
class CallbackBase {
 public:
  bool is_null() const { return !bind_state_; }
  explicit operator bool() const { return !is_null(); }

  void Reset() {
    invoke_ = nullptr;
    bind_state_.reset();
  }

 protected:
  using ErasedInvoke = void (*)();

  CallbackBase() = default;
  CallbackBase(BindStateBase* bind_state, ErasedInvoke invoke)
      : invoke_(invoke), bind_state_(bind_state) {}

  // A bind state has only one invoker, so the states decide.
  bool Equals(const CallbackBase& other) const { return bind_state_ == other.bind_state_; }

  // First, so that an assignment is complete when it releases the old state, whose destruction
  // may destroy this callback.
  ErasedInvoke invoke_ = nullptr;
  scoped_refptr<BindStateBase> bind_state_;
};

}  // namespace internal

// A function with some of its arguments, made by base::Bind or straight from a lambda (which may
// be mutable and have move-only captures). Copies share one bound state and may live on different
// threads; one Callback value is not guarded. Where running it may destroy the callback, run a
// copy.
template <typename R, typename... Args>
class Callback<R(Args...)> : public internal::CallbackBase {
 public:
  using RunType = R(Args...);
  using InvokeFunction = R (*)(internal::BindStateBase*, Args&&...);

  Callback() = default;
  Callback(std::nullptr_t) {}

  template <typename F, typename Functor = std::decay_t<F>>
  requires(!std::is_base_of_v<internal::CallbackBase, Functor> &&
           std::is_invocable_r_v<R, Functor&, Args...>) Callback(F&& functor)
      : Callback(new internal::FunctorState<Functor>(std::in_place, std::forward<F>(functor)),
                 &internal::FunctorState<Functor>::template Invoke<R, Args...>) {}

  // For base::Bind.
  Callback(internal::BindStateBase* bind_state, InvokeFunction invoke)
      : CallbackBase(bind_state, reinterpret_cast<ErasedInvoke>(invoke)) {}

  // True for copies of one callback, and for two null ones.
  bool Equals(const Callback& other) const { return CallbackBase::Equals(other); }

  // The callback must not be null.
  R Run(Args... args) const {
    return reinterpret_cast<InvokeFunction>(invoke_)(bind_state_.get(),
                                                     std::forward<Args>(args)...);
  }
};

}  // namespace base
