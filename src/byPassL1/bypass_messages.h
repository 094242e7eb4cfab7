#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/byte_io.h"
#include "common/SharedOutInterface/layer_one_direct_connect_visitor_interface.h"
#include "common/SharedOutInterface/transfer_message_type.h"
#include "net/base/ip_endpoint.h"

// The messages with which the ends of a layer-2 connection agree on a direct path. Every field is
// a little-endian 32-bit word, except that an IPv4 address is in network order. Parse gives nothing
// unless the length is exact.

// Client to server: the client's NAT, as the last of its detections saw it.
struct MsgNATCheckReq {
  static constexpr TransferMessageType kType = kMsgNATCheckReq;
  static constexpr size_t kEarlierDetections = 3;

  static std::optional<MsgNATCheckReq> Parse(base::ByteSpan bytes);
  std::string Encode() const;

  uint32_t sequence = 0;
  int32_t nat_type = 0;
  net::IPEndPoint real_address;
  net::IPEndPoint local_address;
  std::array<uint16_t, kEarlierDetections> real_ports{};
  std::array<uint16_t, kEarlierDetections> local_ports{};
};

// Server to client: the server's NAT. The first word is unused.
struct MsgNATCheckRsp {
  static constexpr TransferMessageType kType = kMsgNATCheckRsp;

  static std::optional<MsgNATCheckRsp> Parse(base::ByteSpan bytes);
  std::string Encode() const;

  bool can_bypass = false;
  int32_t nat_type = 0;
  net::IPEndPoint real_address;
  net::IPEndPoint local_address;
};

// Client to server: test the hole.
struct MsgNATHoleTestReq {
  static constexpr TransferMessageType kType = kMsgNATHoleTestReq;

  static std::optional<MsgNATHoleTestReq> Parse(base::ByteSpan bytes);
  std::string Encode() const;

  uint32_t sequence = 0;
  uint32_t test_second = 0;
};

// Server to client: the outcome of the server's test.
struct MsgNATHoleTestRsp {
  static constexpr TransferMessageType kType = kMsgNATHoleTestRsp;

  static std::optional<MsgNATHoleTestRsp> Parse(base::ByteSpan bytes);
  std::string Encode() const;

  uint32_t sequence = 0;
  uint32_t success = 0;
  uint32_t send_count = 0;
  uint32_t rx_count = 0;
};

// To the server: start or stop sending directly.
template <TransferMessageType kMessageType>
struct MsgNATByPassDataReq {
  static constexpr TransferMessageType kType = kMessageType;

  static std::optional<MsgNATByPassDataReq> Parse(base::ByteSpan bytes);
  std::string Encode() const;

  uint32_t tran_id = 0;
};
using MsgNATByPassDataStartReq = MsgNATByPassDataReq<kMsgNATByPassDataStartReq>;
using MsgNATByPassDataStopReq = MsgNATByPassDataReq<kMsgNATByPassDataStopReq>;

// The sender of a check request or response, who is taken to be able to bypass.
template <typename Message>
LayerOneDirectConnectCfg PeerDescriptionOf(const Message& message) {
  return {.can_bypass = true,
          .nat_type = message.nat_type,
          .self_local_address = message.local_address,
          .self_real_address = message.real_address};
}

// Decodes the message that `handler` takes and passes it on. False for a wrong length.
template <typename Negotiator, typename Message>
bool DeliverByPassMessage(base::ByteSpan bytes, Negotiator* negotiator,
                          void (Negotiator::*handler)(const Message&)) {
  const std::optional<Message> message = Message::Parse(bytes);
  if (message) (negotiator->*handler)(*message);
  return message.has_value();
}
