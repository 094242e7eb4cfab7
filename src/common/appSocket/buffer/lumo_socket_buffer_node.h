#pragma once

#include <cstdint>
#include <memory>

class TeskL2SocketDriver;

// The bytes of one send call, waiting for their stream. Filled by the sending thread and owned by
// the descriptor's ring from then on.
struct LumoSocketBufferNode {
  explicit LumoSocketBufferNode(uint64_t length)
      : buffer(std::make_unique_for_overwrite<char[]>(length)), buffer_length(length) {}

  void SetSocketBufferNode(uint64_t connection, uint32_t stream, TeskL2SocketDriver* driver) {
    connection_id = connection;
    stream_id = stream;
    socket_driver = driver;
  }

  uint64_t unsent_length() const { return buffer_length - sent_length; }

  const std::unique_ptr<char[]> buffer;
  const uint64_t buffer_length;
  uint64_t connection_id = 0;
  uint32_t stream_id = 0;
  uint32_t sent_length = 0;
  TeskL2SocketDriver* socket_driver = nullptr;
};

// How full a descriptor's ring and its thread's slot were at one moment.
struct NodeAllocationParameter {
  int32_t ring_buffer_count = 0;
  uint32_t ring_buffer_size = 0;
  uint32_t fd_count = 0;  // Descriptors of the slot that have a ring.
  uint32_t thread_buffer_size = 0;
  int32_t socket_type = 1;  // SOCK_STREAM or SOCK_DGRAM.
  int32_t fd = 0;
};
