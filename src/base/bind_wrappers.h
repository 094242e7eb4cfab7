#pragma once

// Wrappers that tell base::Bind who owns an argument.

#include <memory>
#include <type_traits>
#include <utility>

namespace base {
namespace internal {

template <typename T>
struct UnretainedWrapper {
  T* object;
};

template <typename T>
struct OwnedWrapper {
  std::unique_ptr<T> object;
};

[[gnu::cold]] void FailSecondPass();

template <typename T>
class PassedWrapper {
 public:
  explicit PassedWrapper(T&& payload) : payload_(std::move(payload)) {}

  T Take() {
    if (!std::exchange(is_valid_, false)) FailSecondPass();
    return std::move(payload_);
  }

 private:
  T payload_;
  bool is_valid_ = true;
};

// What the bound function receives for a stored argument.
template <typename T>
T& Unwrap(T& value) {
  return value;
}
template <typename T>
T* Unwrap(UnretainedWrapper<T>& wrapper) {
  return wrapper.object;
}
template <typename T>
T* Unwrap(OwnedWrapper<T>& wrapper) {
  return wrapper.object.get();
}
template <typename T>
T Unwrap(PassedWrapper<T>& wrapper) {
  return wrapper.Take();
}

}  // namespace internal

// The caller guarantees that `object` outlives every run.
template <typename T>
internal::UnretainedWrapper<T> Unretained(T* object) {
  return {object};
}

// The function receives the plain pointer; `object` is deleted with the last copy of the callback.
template <typename T>
internal::OwnedWrapper<T> Owned(std::unique_ptr<T> object) {
  return {std::move(object)};
}

// `payload` is moved into the call, so the callback can run only once; a second run is fatal.
template <typename T>
requires(!std::is_reference_v<T> &&
         !std::is_pointer_v<T>) internal::PassedWrapper<T> Passed(T&& payload) {
  return internal::PassedWrapper<T>(std::forward<T>(payload));
}

}  // namespace base
