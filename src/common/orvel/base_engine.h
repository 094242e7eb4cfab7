#pragma once

namespace kry {

// Lets engines of different kinds be owned through one pointer type.
class BaseEngine {
 public:
  virtual ~BaseEngine() = default;
};

}  // namespace kry
