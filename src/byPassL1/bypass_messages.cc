#include "byPassL1/bypass_messages.h"

namespace {

constexpr size_t kLongestMessage = 48;
// What an address that is not IPv4 turns into.
constexpr net::IPAddressNumber kInvalidAddress{255, 255, 255, 255};

class MessageWriter {
 public:
  MessageWriter& Word(uint32_t value) {
    writer_.Write<uint32_t>(value);
    return *this;
  }

  MessageWriter& EndPoint(const net::IPEndPoint& endpoint) {
    const bool ipv4 = endpoint.address().size() == net::kIPv4AddressSize;
    writer_.WriteBytes(ipv4 ? endpoint.address() : kInvalidAddress);
    return Word(endpoint.port());
  }

  std::string bytes() const { return std::string(base::AsChars(writer_.written())); }

 private:
  std::array<uint8_t, kLongestMessage> buffer_{};
  base::LittleEndianWriter writer_{buffer_};
};

// Reads zeros past the end; IfExact then refuses the message.
class MessageReader {
 public:
  explicit MessageReader(base::ByteSpan bytes) : reader_(bytes) {}

  uint32_t Word() {
    uint32_t value = 0;
    complete_ = reader_.Read(value) && complete_;
    return value;
  }

  uint16_t Port() { return static_cast<uint16_t>(Word()); }

  net::IPEndPoint EndPoint() {
    base::ByteSpan address;
    complete_ = reader_.ReadSpan(net::kIPv4AddressSize, address) && complete_;
    return {net::IPAddressNumber(address), Port()};
  }

  template <typename Message>
  std::optional<Message> IfExact(const Message& message) const {
    if (!complete_ || reader_.remaining() != 0) return std::nullopt;
    return message;
  }

 private:
  base::LittleEndianReader reader_;
  bool complete_ = true;
};

}  // namespace

std::optional<MsgNATCheckReq> MsgNATCheckReq::Parse(base::ByteSpan bytes) {
  MessageReader reader(bytes);
  MsgNATCheckReq message;
  message.sequence = reader.Word();
  message.nat_type = static_cast<int32_t>(reader.Word());
  message.real_address = reader.EndPoint();
  message.local_address = reader.EndPoint();
  for (uint16_t& port : message.real_ports) port = reader.Port();
  for (uint16_t& port : message.local_ports) port = reader.Port();
  return reader.IfExact(message);
}

std::string MsgNATCheckReq::Encode() const {
  MessageWriter writer;
  writer.Word(sequence).Word(nat_type).EndPoint(real_address).EndPoint(local_address);
  for (const uint16_t port : real_ports) writer.Word(port);
  for (const uint16_t port : local_ports) writer.Word(port);
  return writer.bytes();
}

std::optional<MsgNATCheckRsp> MsgNATCheckRsp::Parse(base::ByteSpan bytes) {
  MessageReader reader(bytes);
  MsgNATCheckRsp message;
  reader.Word();
  message.can_bypass = reader.Word() != 0;
  message.nat_type = static_cast<int32_t>(reader.Word());
  message.real_address = reader.EndPoint();
  message.local_address = reader.EndPoint();
  return reader.IfExact(message);
}

std::string MsgNATCheckRsp::Encode() const {
  MessageWriter writer;
  writer.Word(0).Word(can_bypass).Word(nat_type).EndPoint(real_address).EndPoint(local_address);
  return writer.bytes();
}

std::optional<MsgNATHoleTestReq> MsgNATHoleTestReq::Parse(base::ByteSpan bytes) {
  MessageReader reader(bytes);
  return reader.IfExact(MsgNATHoleTestReq{.sequence = reader.Word(), .test_second = reader.Word()});
}

std::string MsgNATHoleTestReq::Encode() const {
  return MessageWriter().Word(sequence).Word(test_second).bytes();
}

std::optional<MsgNATHoleTestRsp> MsgNATHoleTestRsp::Parse(base::ByteSpan bytes) {
  MessageReader reader(bytes);
  return reader.IfExact(MsgNATHoleTestRsp{.sequence = reader.Word(),
                                          .success = reader.Word(),
                                          .send_count = reader.Word(),
                                          .rx_count = reader.Word()});
}

std::string MsgNATHoleTestRsp::Encode() const {
  return MessageWriter().Word(sequence).Word(success).Word(send_count).Word(rx_count).bytes();
}

template <TransferMessageType kMessageType>
auto MsgNATByPassDataReq<kMessageType>::Parse(base::ByteSpan bytes)
    -> std::optional<MsgNATByPassDataReq> {
  MessageReader reader(bytes);
  return reader.IfExact(MsgNATByPassDataReq{.tran_id = reader.Word()});
}

template <TransferMessageType kMessageType>
std::string MsgNATByPassDataReq<kMessageType>::Encode() const {
  return MessageWriter().Word(tran_id).bytes();
}

template struct MsgNATByPassDataReq<kMsgNATByPassDataStartReq>;
template struct MsgNATByPassDataReq<kMsgNATByPassDataStopReq>;
