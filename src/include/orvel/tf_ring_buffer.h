#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

// A lock-free queue of pointers from one producing thread to one consuming thread. N slots, at
// least two, hold N - 1 items. It never frees an item, so its owner drains it before destroying it.
template <typename T>
class TFRingBuffer {
  static_assert(std::is_pointer_v<T>);

 public:
  explicit TFRingBuffer(long slot_count)
      : slots(std::make_unique_for_overwrite<T[]>(slot_count)), capacity(slot_count) {}
  virtual ~TFRingBuffer() = default;

  // For the producer. False when the ring is full.
  bool push(const T& item) {
    const int64_t write = write_index.load(std::memory_order_relaxed);
    const int64_t following = next(write);
    if (following == read_index.load(std::memory_order_acquire)) return false;
    slots[write] = item;
    write_index.store(following, std::memory_order_release);
    return true;
  }

  // For the consumer. False, with `out` untouched, when there is no such item.
  bool front(T& out) const { return front_offset(0, out); }

  bool front_offset(unsigned long k, T& out) const {
    const int64_t read = read_index.load(std::memory_order_relaxed);
    if (k >= static_cast<unsigned long>(ReadableFrom(read))) return false;
    out = slots[(read + k) % capacity];
    return true;
  }

  // Copies up to `n` of the oldest items and returns how many.
  int front_n(T* out, int n) const {
    const int64_t read = read_index.load(std::memory_order_relaxed);
    const auto copied = static_cast<int>(std::clamp<int64_t>(n, 0, ReadableFrom(read)));
    for (int i = 0; i < copied; ++i) out[i] = slots[(read + i) % capacity];
    return copied;
  }

  bool pop_front() {
    const int64_t read = read_index.load(std::memory_order_relaxed);
    if (ReadableFrom(read) == 0) return false;
    slots[read] = nullptr;
    read_index.store(next(read), std::memory_order_release);
    return true;
  }

  bool pop(T& out) {
    if (!front(out)) return false;
    read_index.store(next(read_index.load(std::memory_order_relaxed)), std::memory_order_release);
    return true;
  }

  // Snapshots, for either side.
  long count() const { return (write_index.load() - read_index.load() + capacity) % capacity; }
  bool is_empty() const { return write_index.load() == read_index.load(); }

 private:
  int64_t next(int64_t index) const { return index + 1 == capacity ? 0 : index + 1; }

  int64_t ReadableFrom(int64_t read) const {
    const int64_t distance = write_index.load(std::memory_order_acquire) - read;
    return distance < 0 ? distance + capacity : distance;
  }

  const std::unique_ptr<T[]> slots;
  const int64_t capacity;
  std::atomic<int64_t> write_index{0};
  std::atomic<int64_t> read_index{0};
};
