// The process-wide operator new. The array and nothrow forms of the standard library call it.
//
// Sanitizer builds keep their own allocator: the spare bytes would hide overruns from it.
#ifndef FENROW_SANITIZED

#include <cstdlib>
#include <new>

#include "base/logging.h"
#include "base/memory/held_cost.h"

namespace {

constexpr size_t kSpareBytes = held_cost::kSpareBytes;

}  // namespace

void* operator new(size_t size) {
  CHECK(size < 100 * 1000 * 1000);
  void* block = std::malloc(size + kSpareBytes);
  if (block == nullptr) {
    // The fatal line allocates too, and may come back here.
    static thread_local bool reporting = false;
    if (reporting) std::abort();
    reporting = true;
    CHECK(block != nullptr) << "Out of memory allocating " << size << " bytes";
  }
  return block;
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

#endif  // FENROW_SANITIZED
