#pragma once

#include "common/util/parameters.h"

namespace test {

// Sets a parameter for as long as it lives, and then puts the old value back.
template <typename T>
class Setting {
 public:
  Setting(Parameter<T>& parameter, T value) : parameter_(parameter), saved_(parameter.set(value)) {}
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;
  ~Setting() { parameter_.set(saved_); }

 private:
  Parameter<T>& parameter_;
  const T saved_;
};

}  // namespace test
