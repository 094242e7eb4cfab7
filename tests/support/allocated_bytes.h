#pragma once

// What the process's allocator has handed out, for tests that compare a bound's own count with
// what the process really holds.

#include <cstddef>

#ifdef FENROW_SANITIZED
// The sanitizers' runtimes have it; not every compiler ships its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace test {

// The bytes that the process's allocator has handed out and not taken back. The sanitizers keep an
// allocator of their own, which counts for itself. Without them only the main arena is counted: a
// program whose threads allocate calls AllocateFromOneArena before it starts any.
inline size_t AllocatedBytes() {
#ifdef FENROW_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

inline bool AllocateFromOneArena() {
#ifdef FENROW_SANITIZED
  return true;
#else
  return mallopt(M_ARENA_MAX, 1) == 1;
#endif
}

}  // namespace test
