#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <utility>

namespace net {

// A first-in first-out queue with access by index, in one circular buffer. Unlike std::deque it
// allocates nothing until used or while elements flow through at a steady depth, and it gives the
// room of a burst back, which keeps idle connections small. Any change invalidates references.
template <typename T>
class RingQueue {
 public:
  class const_iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    const_iterator(const RingQueue* queue, size_t index) : queue_(queue), index_(index) {}

    const T& operator*() const { return (*queue_)[index_]; }
    const T* operator->() const { return &**this; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) { return {queue_, index_++}; }
    bool operator==(const const_iterator&) const = default;

   private:
    const RingQueue* queue_ = nullptr;
    size_t index_ = 0;
  };

  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  T& operator[](size_t index) { return slots_[SlotOf(index)]; }
  const T& operator[](size_t index) const { return slots_[SlotOf(index)]; }
  T& front() { return (*this)[0]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push_back(T value) {
    if (size_ == capacity_) Reallocate(std::max(kFirstCapacity, 2 * capacity_));
    (*this)[size_++] = std::move(value);
  }

  void pop_front() {
    front() = T();
    head_ = SlotOf(1);
    --size_;
    if (capacity_ * sizeof(T) > kBytesKept && size_ <= capacity_ / 8) Reallocate(capacity_ / 2);
  }

  void clear() {
    slots_.reset();
    capacity_ = head_ = size_ = 0;
  }

 private:
  // Capacities are powers of two.
  static constexpr size_t kFirstCapacity = 8;
  static constexpr size_t kBytesKept = std::max<size_t>(4096, kFirstCapacity * sizeof(T));

  size_t SlotOf(size_t index) const { return (head_ + index) & (capacity_ - 1); }

  void Reallocate(size_t capacity) {
    auto slots = std::make_unique<T[]>(capacity);
    for (size_t i = 0; i < size_; ++i) slots[i] = std::move((*this)[i]);
    slots_ = std::move(slots);
    capacity_ = capacity;
    head_ = 0;
  }

  std::unique_ptr<T[]> slots_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace net
