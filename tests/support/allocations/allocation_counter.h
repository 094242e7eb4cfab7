#pragma once

#include <cstddef>

namespace test {

// Counts the calling thread's allocations from its construction on. Without a sanitizer it replaces
// the global `operator new`, so it cannot share a program with another replacement.
class AllocationCounter {
 public:
  AllocationCounter();

  size_t count() const;

 private:
  size_t start_;
};

}  // namespace test
