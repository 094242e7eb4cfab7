#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vos {

using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

// The monotonic clock, so that setting the time of day moves no timer.
inline TimePoint gettime() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::steady_clock::now());
}

// A one-shot timer event. It is part of its timer, so scheduling allocates nothing.
struct event {
  static constexpr int kNotInHeap = -1;

  TimePoint expiry;
  int heap_index = kNotInHeap;
  uint32_t timer_id = 0;
  void (*callback)(void*) = nullptr;
  void* argument = nullptr;
};

// Borrowed events, earliest first. Each knows its index, so any of them is erased in O(log n).
// Owned by a timer queue and used on its thread.
struct min_heap {
  std::vector<event*> events;
};

inline bool min_heap_elem_greater(const event* a, const event* b) { return a->expiry > b->expiry; }
inline void min_heap_elem_init(event* e) { e->heap_index = event::kNotInHeap; }
inline bool min_heap_empty(const min_heap* heap) { return heap->events.empty(); }
inline size_t min_heap_size(const min_heap* heap) { return heap->events.size(); }

// These two give null for an empty heap.
inline event* min_heap_top(const min_heap* heap) {
  return min_heap_empty(heap) ? nullptr : heap->events.front();
}
event* min_heap_pop(min_heap* heap);

void min_heap_push(min_heap* heap, event* e);
// -1 for an event that is not in the heap, otherwise 0.
int min_heap_erase(min_heap* heap, event* e);

}  // namespace vos
