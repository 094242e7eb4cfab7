#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "common/SharedOutInterface/iov_node.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"

namespace RelayPacketFormat {

// Cuts the byte stream of a relay link into messages. Owned by one end of the link; one thread.
class RelayPacketSequence {
 public:
  enum class ReadResult { kDrained, kEndOfFile, kError };

  explicit RelayPacketSequence(RelayPacketProcess* sink) : sink_(sink) {}
  virtual ~RelayPacketSequence() = default;

  void put_data_in(std::unique_ptr<iov_node> buffer);
  // Queues all that a non-blocking socket holds.
  ReadResult ReadSocket(int fd);
  uint64_t peek_input_totalsize() const { return total_size_; }

  // One step towards the next message, which goes to the sink with `arg` once it is complete.
  // False when more bytes are needed.
  bool doParse(int arg);

  // Forgets the queued bytes and the unfinished message, for a new connection.
  void Reset();

  // These consume up to as many bytes as asked for, and return how many.
  int read_char(char* destination, int count);
  int read_1(uint8_t& value) { return ReadRaw(value); }
  int read_2(uint16_t& value) { return ReadRaw(value); }
  int read_4(uint32_t& value) { return ReadRaw(value); }
  // These convert from network order. Too few queued bytes are fatal.
  int read_2_ntos(uint16_t& value);
  int read_4_ntol(uint32_t& value);

  static const char* msg_name(int type);

 private:
  template <typename T>
  int ReadRaw(T& value) {
    return read_char(reinterpret_cast<char*>(&value), sizeof(value));
  }
  void StartMessage();

  RelayPacketProcess* const sink_;
  std::deque<std::unique_ptr<iov_node>> input_;
  uint64_t total_size_ = 0;
  std::optional<TcpRelayPacket> last_packet_;
  int last_packet_offset_ = 0;
};

}  // namespace RelayPacketFormat
