#include "common/TeskQuicSubSytem/relay/relay_messages.h"

#include <utility>

#include "base/logging.h"
#include "common/util/parameters.h"

namespace {

RelayPacket AllocatePacket(size_t body_size) {
  CHECK_LE(body_size, kMaxRelayBodySize);
  const size_t size = kRelayHeaderSize + body_size;
  return {.data = std::make_unique_for_overwrite<uint8_t[]>(size), .length = size};
}

}  // namespace

RelayMessageBuilder::RelayMessageBuilder(TeskRelayMsgType type, size_t body_size, uint8_t version)
    : packet_(AllocatePacket(body_size)), writer_({packet_.data.get(), packet_.length}) {
  writer_.Write<uint8_t>(version).Write<uint8_t>(type).Write<uint16_t>(body_size);
}

RelayMessageBuilder& RelayMessageBuilder::WriteLittleEndian(uint32_t value) {
  value = base::ConvertByteOrder<std::endian::little>(value);
  return WriteBytes(base::AsBytes(&value, sizeof(value)));
}

RelayMessageBuilder& RelayMessageBuilder::WriteBytes(base::ByteSpan bytes) {
  writer_.WriteBytes(bytes);
  return *this;
}

RelayMessageBuilder& RelayMessageBuilder::WriteZeros(size_t size) {
  writer_.WriteZeros(size);
  return *this;
}

RelayPacket RelayMessageBuilder::Finish() {
  CHECK(writer_.ok() && writer_.size() == packet_.length);
  return std::move(packet_);
}

std::optional<RelayHostResult> ParseHostResult(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  RelayHostResult fields;
  if (!reader.Read(fields.host_id) || !reader.Read(fields.transaction_id) ||
      !reader.Read(fields.result)) {
    return std::nullopt;
  }
  return fields;
}

std::optional<RelayQueryHostResponse> ParseQueryHostResponse(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  auto answer = std::make_unique<evtHostQueryRsp>();
  if (!reader.Read(answer->host_id) || !reader.Read(answer->transaction_id) ||
      !reader.Read(answer->host_state) || !reader.Read(answer->next_send_hop) ||
      !reader.Read(answer->next_recv_hop) || !reader.Read(answer->key_remain_time) ||
      !reader.Skip(kKeyMessageReservedSize) || !reader.Read(answer->master_key_len) ||
      !reader.Read(answer->transport_key_len) || !reader.Read(answer->auth_key_len) ||
      !reader.Read(answer->cipher_suite_len)) {
    return std::nullopt;
  }
  const uint64_t key_length = uint64_t{answer->master_key_len} +
                              2 * uint64_t{answer->transport_key_len} +
                              2 * uint64_t{answer->auth_key_len} + answer->cipher_suite_len;
  const bool has_valid_keys =
      key_length <= HOST_KEY_MAX_LENGTH && reader.ReadString(key_length, answer->key_buffer);
  return RelayQueryHostResponse{std::move(answer), key_length, has_valid_keys};
}

std::optional<base::ByteSpan> ParseGatewayRegistrationResponse(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  base::ByteSpan versions;
  if (!reader.Skip(sizeof(uint32_t)) || !reader.ReadSpan(kRelayVersionTableSize, versions)) {
    return std::nullopt;
  }
  return versions;
}

std::optional<RelayDataIndication> ParseStreamIndication(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  RelayDataIndication indication;
  if (!reader.Read(indication.target_host_id) || !reader.Read(indication.source_host_id)) {
    return std::nullopt;
  }
  indication.data = reader.rest();
  return indication;
}

std::optional<RelayDataIndication> ParseDatagramIndication(base::ByteSpan body) {
  std::optional<RelayDataIndication> indication = ParseStreamIndication(body);
  if (!indication) return std::nullopt;
  base::LittleEndianReader reader(indication->data);
  if (!reader.Read(indication->datagram_sequence)) return std::nullopt;
  indication->data = reader.rest();
  return indication;
}

std::optional<RelayControlIndication> ParseControlIndication(base::ByteSpan body) {
  base::BigEndianReader reader(body);
  RelayControlIndication indication;
  if (!reader.Read(indication.target_host_id) || !reader.Read(indication.source_host_id) ||
      !reader.Read(indication.type)) {
    return std::nullopt;
  }
  return indication;
}

base::ByteSpan ConvertToClientRecord(TcpRelayPacket& message,
                                     const RelayControlIndication& indication) {
  const std::span<uint8_t> record = message.bytes().subspan(kRelayHeaderSize - sizeof(uint16_t));
  base::LittleEndianWriter(record)
      .Write<uint16_t>(message.head().length)
      .Write<uint32_t>(indication.target_host_id)
      .Write<uint32_t>(indication.source_host_id)
      .Write<uint8_t>(indication.type);
  return record;
}

void tryDumpL2PacketSeq(base::ByteSpan message, const char* mode_name) {
  if (DumpAllL2Data.get() == 0) return;
  const auto indication = ParseStreamIndication(message.subspan(kRelayHeaderSize));
  const auto frame = indication ? PeekL2Frame(indication->data) : std::nullopt;
  if (!frame) return;
  VLOG(0) << "\t\t L2Packet Relay(Tcp send )connection_id = 0x:\t" << std::hex
          << frame->connection_id << std::dec << "\t seq:" << frame->sequence << " \tStream:" << 0
          << "\t len:" << frame->length << " \t " << mode_name;
}
