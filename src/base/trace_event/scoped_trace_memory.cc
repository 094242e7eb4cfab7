/*
 * Keeps each thread's open scopes in a fixed thread-local array, so that no lock is needed.
 */
#include "base/trace_event/scoped_trace_memory.h"

#include <algorithm>
#include <cstddef>

namespace base::trace_event {
namespace {

constexpr size_t kMaxScopes = 16;

constinit thread_local ScopedTraceMemory::Scope g_scopes[kMaxScopes]{};
// Also counts the scopes that found no room.
constinit thread_local size_t g_depth = 0;

}  // namespace

std::span<const ScopedTraceMemory::Scope> ScopedTraceMemory::CurrentScopes() {
  return {g_scopes, std::min(g_depth, kMaxScopes)};
}

void ScopedTraceMemory::Initialize(const char* category, const char* name) {
  // A 17th nested scope is counted but not stored, which lets Destroy() simply decrement and
  // leaves the outer 16 entries intact.
  if (g_depth < kMaxScopes) g_scopes[g_depth] = {category, name};
  ++g_depth;
}

void ScopedTraceMemory::Destroy() { --g_depth; }

}  // namespace base::trace_event
