#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// One stage of a packet's road through the process.
struct HOP_INFOR {
  const char* name;  // A string literal.
  uint64_t time;     // Nanoseconds since the Unix epoch, in whole microseconds.
};

// One datagram, or one layer-2 frame with its header directly in front of the payload. It has one
// owner at a time and changes threads only inside a posted task.
class udpPacket {
 public:
  static constexpr size_t kHeaderSize = 8;
  static constexpr size_t kBufferSize = 2904;  // Twice the largest QUIC packet.

  udpPacket() = default;
  udpPacket(const udpPacket&) = delete;
  udpPacket& operator=(const udpPacket&) = delete;

  // The header room and then the buffer: kHeaderSize + kBufferSize contiguous bytes.
  char* frame() { return bytes_.data(); }
  const char* frame() const { return bytes_.data(); }
  char* buffer() { return frame() + kHeaderSize; }
  const char* buffer() const { return frame() + kHeaderSize; }

  // Both do nothing while system:DumpHop is 0. `name` must be a string literal.
  void AddHop(const char* name);
  void DumpHop(int layer, uint64_t id) const;

  // Null until the first hop is recorded.
  const std::vector<HOP_INFOR>* hop_trace() const { return hop_trace_.get(); }

  // Readies the record for another packet. The bytes stay as they are.
  void Reset();

  char* data = nullptr;       // The packet within buffer(), once a frame has been reassembled.
  uint32_t length = 0;        // Payload bytes in buffer().
  uint16_t total_length = 0;  // Of the frame, with its header.
  uint32_t sequence = 0;      // For tracing.
  uint32_t progress = 0;      // Bytes of the frame already read in or written out.

 private:
  std::unique_ptr<std::vector<HOP_INFOR>> hop_trace_;
  std::array<char, kHeaderSize + kBufferSize> bytes_{};
};
