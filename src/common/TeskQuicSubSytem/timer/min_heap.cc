#include "common/TeskQuicSubSytem/timer/min_heap.h"

namespace vos {
namespace {

size_t ParentOf(size_t index) { return (index - 1) / 2; }

void Place(min_heap* heap, size_t index, event* e) {
  heap->events[index] = e;
  e->heap_index = static_cast<int>(index);
}

// Both shifts move the free slot `hole` until `e` fits into it.
void ShiftUp(min_heap* heap, size_t hole, event* e) {
  while (hole > 0 && min_heap_elem_greater(heap->events[ParentOf(hole)], e)) {
    Place(heap, hole, heap->events[ParentOf(hole)]);
    hole = ParentOf(hole);
  }
  Place(heap, hole, e);
}

void ShiftDown(min_heap* heap, size_t hole, event* e) {
  const std::vector<event*>& events = heap->events;
  for (size_t left = 2 * hole + 1; left < events.size(); left = 2 * hole + 1) {
    const size_t right = left + 1;
    const bool take_left =
        right == events.size() || min_heap_elem_greater(events[right], events[left]);
    const size_t child = take_left ? left : right;
    if (!min_heap_elem_greater(e, events[child])) break;
    Place(heap, hole, events[child]);
    hole = child;
  }
  ShiftUp(heap, hole, e);
}

}  // namespace

void min_heap_push(min_heap* heap, event* e) {
  heap->events.push_back(e);
  ShiftUp(heap, heap->events.size() - 1, e);
}

event* min_heap_pop(min_heap* heap) {
  event* const top = min_heap_top(heap);
  if (top) min_heap_erase(heap, top);
  return top;
}

int min_heap_erase(min_heap* heap, event* e) {
  if (e->heap_index == event::kNotInHeap) return -1;
  event* const last = heap->events.back();
  heap->events.pop_back();
  // A last event that is earlier than the hole's parent does not sink, and then rises.
  if (last != e) ShiftDown(heap, e->heap_index, last);
  min_heap_elem_init(e);
  return 0;
}

}  // namespace vos
