#pragma once

#include <atomic>
#include <limits>
#include <string>

#include "common/util/parameter_item.h"

// A setting of type int, long or std::string that can be changed by its name, "group:key", while
// the process runs. Usually a global of the file that it belongs to. Any thread may use it.
template <typename T>
class Parameter {
 public:
  // A change by name outside the bounds is refused; `set` does not check them.
  Parameter(const char* group, const char* key, T default_value,
            ParameterChangeHandler handler = nullptr, T minimum = std::numeric_limits<T>::min(),
            T maximum = std::numeric_limits<T>::max())
      : value_(default_value), item_(group, key, &value_, handler, minimum, maximum) {}

  T get() const { return std::atomic_ref(value_).load(std::memory_order_relaxed); }
  operator T() const { return get(); }

  // Returns the previous value. Neither logs nor calls the handler.
  T set(T value) { return std::atomic_ref(value_).exchange(value, std::memory_order_relaxed); }

 private:
  mutable T value_;  // std::atomic_ref cannot refer to a constant.
  ParameterItem item_;
};

template <>
class Parameter<std::string> {
 public:
  Parameter(const char* group, const char* key, const std::string& default_text,
            ParameterChangeHandler handler = nullptr)
      : item_(group, key, default_text, handler) {}

  std::string get() const { return *item_.getStringValue(); }

 private:
  ParameterItem item_;
};
