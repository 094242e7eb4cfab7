#include "support/allocations/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {

constinit thread_local size_t g_allocations = 0;

}  // namespace

#ifdef FENROW_SANITIZED

// The sanitizers keep their own allocator, and call this for every block.
extern "C" void __sanitizer_malloc_hook(const volatile void* /*block*/, size_t /*size*/) {
  ++g_allocations;
}

#else

void* operator new(size_t size) {
  ++g_allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t /*size*/) noexcept { std::free(block); }

#endif

namespace test {

AllocationCounter::AllocationCounter() : start_(g_allocations) {}

size_t AllocationCounter::count() const { return g_allocations - start_; }

}  // namespace test
