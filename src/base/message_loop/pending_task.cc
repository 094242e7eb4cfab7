/*
 * Moves tasks through a growing ring for immediate work and a binary heap for delayed work.
 */
#include "base/message_loop/pending_task.h"

#include <algorithm>

namespace base {
namespace {

constexpr size_t kFirstRingSize = 16;
// A ring that a burst made larger than this is freed when it has drained.
constexpr size_t kLargestKeptRingSize = 1024;

}  // namespace

void TaskQueue::Push(PendingTask&& task) {
  if (size_ == slots_.size()) Grow();
  At(size_++) = std::move(task);
}

PendingTask TaskQueue::Pop() {
  PendingTask task = std::move(At(0));
  ++head_;
  // Until the ring drains, head_ just counts up, and At() masks it into range.
  if (--size_ == 0) {
    head_ = 0;
    if (slots_.size() > kLargestKeptRingSize) slots_ = std::vector<PendingTask>();
  }
  return task;
}

void TaskQueue::Swap(TaskQueue* other) {
  slots_.swap(other->slots_);
  std::swap(head_, other->head_);
  std::swap(size_, other->size_);
}

// Unrolls the ring: with 16 full slots and head_ at 14, task 2 moves from slot 0 to slot 2.
// Doubling keeps the size a power of two.
void TaskQueue::Grow() {
  std::vector<PendingTask> larger(std::max(kFirstRingSize, 2 * slots_.size()));
  for (size_t i = 0; i < size_; ++i) larger[i] = std::move(At(i));
  slots_.swap(larger);
  head_ = 0;
}

void DelayedTaskQueue::Push(PendingTask&& task) {
  heap_.push_back(std::move(task));
  std::push_heap(heap_.begin(), heap_.end());
}

PendingTask DelayedTaskQueue::Pop() {
  std::pop_heap(heap_.begin(), heap_.end());
  PendingTask task = std::move(heap_.back());
  heap_.pop_back();
  return task;
}

}  // namespace base
