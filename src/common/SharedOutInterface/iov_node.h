#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// A chunk of received bytes with its fill and read positions. It has one owner at a time and
// changes threads only inside a posted task or through a ring.
struct iov_node {
  explicit iov_node(bool owns) : owns_buffer(owns) {}
  iov_node(const iov_node&) = delete;
  iov_node& operator=(const iov_node&) = delete;
  ~iov_node() {
    if (owns_buffer) delete[] buffer;
  }

  // An empty node that owns `capacity` uninitialised bytes. The producer sets `length`.
  static std::unique_ptr<iov_node> Allocate(size_t capacity) {
    auto node = std::make_unique<iov_node>(true);
    node->buffer = new char[capacity];
    return node;
  }

  std::string_view unread() const { return {buffer + offset, length - offset}; }

  char* buffer = nullptr;
  uint64_t length = 0;  // Valid bytes in the buffer.
  uint64_t offset = 0;  // Bytes already consumed.
  const bool owns_buffer;
};
