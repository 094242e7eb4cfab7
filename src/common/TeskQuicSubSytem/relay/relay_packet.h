#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/byte_io.h"

enum TeskRelayMsgType : uint8_t {
  TESK_RELAY_MSG_QUERY_HOST_REQ = 0,
  TESK_RELAY_MSG_QUERY_HOST_RESP = 1,
  TESK_RELAY_MSG_REGI_REQ = 2,
  TESK_RELAY_MSG_REGI_RESP = 3,
  TESK_RELAY_MSG_UNREGI_REQ = 4,
  TESK_RELAY_MSG_UNREGI_RESP = 5,
  TESK_RELAY_MSG_DATA_STREAM_IND = 6,
  TESK_RELAY_MSG_DATA_GRAM_IND = 7,
  TESK_RELAY_MSG_SHUTDOWN_REQ = 17,
  TESK_RELAY_MSG_SHUTDOWN_RESP = 18,
  TESK_RELAY_MSG_PING = 19,
  TESK_RELAY_MSG_PONG = 20,
  TESK_RELAY_MSG_CONTROL_INDICATIION = 22,
  TESK_RELAY_MSG_UPDATE_SEND_HOP_REQ = 33,
  TESK_RELAY_MSG_UPDATE_SEND_HOP_RESP = 34,
  TESK_RELAY_MSG_UPDATE_RECV_HOP_REQ = 35,
  TESK_RELAY_MSG_UPDATE_RECV_HOP_RESP = 36,
  TESK_RELAY_MSG_ADD_NEW_KEY_REQ = 37,
  TESK_RELAY_MSG_ADD_NEW_KEY_RESP = 38,
  TESK_RELAY_MSG_SET_CURRENT_KEY_REQ = 39,
  TESK_RELAY_MSG_SET_CURRENT_KEY_RESP = 40,
  TESK_RELAY_MSG_GW_REGI_REQ = 41,
  TESK_RELAY_MSG_GW_REGI_RESP = 42,
  TESK_RELAY_MSG_NOTIFY_IND = 45,
};

inline constexpr size_t kRelayHeaderSize = 4;
inline constexpr size_t kMaxRelayBodySize = 0xFFFF;
// Each side tells the other its interface version of every message type.
inline constexpr size_t kRelayVersionTableSize = 255;

struct RelayHeader {
  uint8_t version = 0;
  TeskRelayMsgType msg_type{};
  uint16_t length = 0;  // Of the body.
};

// One received message. It has one owner at a time, and changes threads inside a posted task.
class TcpRelayPacket {
 public:
  TcpRelayPacket() = default;
  // The body is for the caller to fill.
  explicit TcpRelayPacket(RelayHeader header)
      : head_(header),
        bytes_(std::make_unique_for_overwrite<uint8_t[]>(kRelayHeaderSize + header.length)) {
    base::BigEndianWriter(bytes())
        .Write<uint8_t>(header.version)
        .Write<uint8_t>(header.msg_type)
        .Write<uint16_t>(header.length);
  }

  const RelayHeader& head() const { return head_; }

  // The message as it was on the wire, and its part behind the header.
  std::span<uint8_t> bytes() { return {bytes_.get(), kRelayHeaderSize + head_.length}; }
  std::span<uint8_t> body() { return bytes().subspan(kRelayHeaderSize); }

 private:
  RelayHeader head_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// One outgoing message, header included. It passes from the thread that built it to the writer.
struct RelayPacket {
  base::ByteSpan bytes() const { return {data.get(), length}; }

  std::unique_ptr<uint8_t[]> data;
  uint64_t length = 0;
  uint64_t sent = 0;
};

// Takes the messages that a RelayPacketSequence completes.
class RelayPacketProcess {
 public:
  // False when the sink has kept the message, by moving from it.
  virtual bool ProcessAndForwardPacket(TcpRelayPacket* message, int arg) = 0;

 protected:
  ~RelayPacketProcess() = default;
};
