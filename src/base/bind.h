#pragma once

// base::Bind(functor, leading arguments...) makes a base::Callback that takes the remaining
// arguments, with one allocation. The functor is a function, a method, a lambda or a callback.
//
// Arguments are copied or moved into the callback, and the function receives a reference to that
// copy. One that must be moved on into the call is wrapped in base::Passed.
//
// A method's first argument is its receiver:
//   base::Unretained(this)        the caller guarantees its lifetime
//   weak_factory_.GetWeakPtr()    the run does nothing once the receiver is gone
//   base::Owned(std::move(p))     deleted with the callback
//   a scoped_refptr, or a plain pointer to a reference-counted object: the callback holds it

#include <cstddef>
#include <type_traits>
#include <utility>

#include "base/bind_wrappers.h"
#include "base/callback.h"
#include "base/memory/ref_counted.h"
#include "base/memory/weak_ptr.h"

namespace base {
namespace internal {

// The signature of each kind of functor. A method's receiver is its first parameter.
template <typename Method>
struct MethodTraits;
template <typename R, typename C, typename... Args, bool kNoexcept>
struct MethodTraits<R (C::*)(Args...) noexcept(kNoexcept)> {
  using RunType = R(C*, Args...);
  using WithoutReceiver = R(Args...);
};
template <typename R, typename C, typename... Args, bool kNoexcept>
struct MethodTraits<R (C::*)(Args...) const noexcept(kNoexcept)> {
  using RunType = R(const C*, Args...);
  using WithoutReceiver = R(Args...);
};

template <typename Lambda>
struct FunctorTraits {
  using RunType = typename MethodTraits<decltype(&Lambda::operator())>::WithoutReceiver;
};
template <typename R, typename... Args, bool kNoexcept>
struct FunctorTraits<R (*)(Args...) noexcept(kNoexcept)> {
  using RunType = R(Args...);
};
template <typename Function, typename C>
struct FunctorTraits<Function C::*> : MethodTraits<Function C::*> {};
template <typename Signature>
struct FunctorTraits<Callback<Signature>> {
  using RunType = Signature;
};

template <size_t kCount, typename Signature>
struct DropParameters {
  static_assert(kCount == 0, "more arguments are bound than the function takes");
  using Type = Signature;
};
template <size_t kCount, typename R, typename First, typename... Rest>
requires(kCount > 0) struct DropParameters<kCount, R(First, Rest...)>
    : DropParameters<kCount - 1, R(Rest...)> {
};

// How an argument is stored: as it is, but for a plain pointer to a counted receiver.
template <bool kIsReceiver, typename T>
struct Storage {
  using Type = T;
};
template <typename T>
requires std::is_base_of_v<subtle::RefCountedBase, T> ||
    std::is_base_of_v<subtle::RefCountedThreadSafeBase, T>
struct Storage<true, T*> {
  using Type = scoped_refptr<T>;
};

template <typename T>
inline constexpr bool kIsWeakPtr = false;
template <typename T>
inline constexpr bool kIsWeakPtr<WeakPtr<T>> = true;

template <typename R, typename Method, typename Receiver, typename... Args>
R CallMethod(Method method, Receiver&& receiver, Args&&... args) {
  return ((*receiver).*method)(std::forward<Args>(args)...);
}

// One base class for each argument compiles much faster than a std::tuple.
template <size_t kIndex, typename T>
struct BoundArgument {
  T value;
};

template <size_t kIndex, typename T>
T& ArgumentAt(BoundArgument<kIndex, T>& argument) {
  return argument.value;
}

template <typename Runnable, typename RunType, typename Indices, typename... Bound>
class BindState;

template <typename Runnable, typename R, typename... Unbound, size_t... kIndex, typename... Bound>
class BindState<Runnable, R(Unbound...), std::index_sequence<kIndex...>, Bound...> final
    : public BindStateBase,
      public BoundArgument<
          kIndex, typename Storage<kIndex == 0 && std::is_member_function_pointer_v<Runnable>,
                                   Bound>::Type>... {
 public:
  template <typename F, typename... Args>
  static Callback<R(Unbound...)> Make(F&& runnable, Args&&... args) {
    return {new BindState(std::in_place, std::forward<F>(runnable), std::forward<Args>(args)...),
            &Invoke};
  }

 private:
  static constexpr bool kIsMethod = std::is_member_function_pointer_v<Runnable>;
  static constexpr bool kIsWeakCall = kIsMethod && ((kIndex == 0 && kIsWeakPtr<Bound>) || ...);
  static_assert(!kIsWeakCall || std::is_void_v<R>, "a weakly bound method cannot return a value");

  template <typename F, typename... Args>
  BindState(std::in_place_t, F&& runnable, Args&&... args)
      : BindStateBase(&Destroy),
        BoundArgument<kIndex, typename Storage<kIndex == 0 && kIsMethod, Bound>::Type>{
            std::forward<Args>(args)}...,
        runnable_(std::forward<F>(runnable)) {}

  static void Destroy(const BindStateBase* state) { delete static_cast<const BindState*>(state); }

  static R Invoke(BindStateBase* state, Unbound&&... unbound) {
    BindState& self = *static_cast<BindState*>(state);
    if constexpr (kIsWeakCall) {
      if (!internal::ArgumentAt<0>(self)) return;
    }
    if constexpr (kIsMethod) {
      return CallMethod<R>(self.runnable_, internal::Unwrap(internal::ArgumentAt<kIndex>(self))...,
                           std::forward<Unbound>(unbound)...);
    } else if constexpr (std::is_base_of_v<CallbackBase, Runnable>) {
      return self.runnable_.Run(internal::Unwrap(internal::ArgumentAt<kIndex>(self))...,
                                std::forward<Unbound>(unbound)...);
    } else {
      return self.runnable_(internal::Unwrap(internal::ArgumentAt<kIndex>(self))...,
                            std::forward<Unbound>(unbound)...);
    }
  }

  Runnable runnable_;
};

}  // namespace internal

template <typename Functor, typename... Args>
auto Bind(Functor&& functor, Args&&... args) {
  using Runnable = std::decay_t<Functor>;
  using RunType =
      typename internal::DropParameters<sizeof...(Args),
                                        typename internal::FunctorTraits<Runnable>::RunType>::Type;
  using State = internal::BindState<Runnable, RunType, std::index_sequence_for<Args...>,
                                    std::decay_t<Args>...>;
  return State::Make(std::forward<Functor>(functor), std::forward<Args>(args)...);
}

}  // namespace base
