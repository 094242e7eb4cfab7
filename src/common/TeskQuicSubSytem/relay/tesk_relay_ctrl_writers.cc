// The messages that the gateway sends to the relay.

#include <algorithm>
#include <array>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

namespace {

constexpr size_t kWord = sizeof(uint32_t);

using RelayGatewayRegistrationReq = std::array<uint8_t, kRelayVersionTableSize>;

void InitInterfaceVersion(RelayGatewayRegistrationReq* versions) {
  std::fill_n(versions->begin(), TESK_RELAY_MSG_GW_REGI_REQ + 1, 1);
}

RelayPacket HostMessage(TeskRelayMsgType type, uint32_t host_id, uint32_t argument = 0) {
  return RelayMessageBuilder(type, 2 * kWord)
      .Write<uint32_t>(host_id)
      .Write<uint32_t>(argument)
      .Finish();
}

RelayPacket HopMessage(TeskRelayMsgType type, uint32_t host_id, uint64_t hop) {
  return RelayMessageBuilder(type, 2 * kWord + sizeof(hop))
      .Write<uint32_t>(host_id)
      .WriteZeros(kWord)
      .Write<uint64_t>(hop)
      .Finish();
}

std::string Dump(const RelayPacket& packet) {
  return dumpMemory(base::AsChars(packet.bytes()).data(), packet.length);
}

// Nothing unless the items fill the announced size exactly.
std::optional<RelayPacket> NotifyMessage(base::ByteSpan indication) {
  base::LittleEndianReader reader(indication);
  tagL1_NOTIFY_RELAY_INDICATION head;
  if (!reader.Read(head.host_id) || !reader.Read(head.item_count) ||
      !reader.Read(head.total_size) || head.total_size != indication.size() ||
      head.total_size > kMaxRelayBodySize) {
    return std::nullopt;
  }
  VLOG(1) << "send notify relay msg ,total cnt=" << head.item_count
          << " total size=" << head.total_size;
  RelayMessageBuilder message(TESK_RELAY_MSG_NOTIFY_IND, head.total_size);
  message.Write<uint32_t>(head.host_id)
      .Write<uint32_t>(head.item_count)
      .Write<uint32_t>(head.total_size);

  for (uint32_t i = 0; i < head.item_count; ++i) {
    uint16_t type = 0;
    uint16_t length = 0;
    base::ByteSpan data;
    if (!reader.Read(type) || !reader.Read(length) || !reader.ReadSpan(length, data)) {
      return std::nullopt;
    }
    VLOG(1) << "send notify relay msg ,item type=" << type << " item len= " << length;
    message.Write<uint16_t>(type).Write<uint16_t>(length).WriteBytes(data);
  }
  if (reader.remaining() != 0) return std::nullopt;
  return message.Finish();
}

}  // namespace

void TeskRelayCtrl::SendRelayPingData() {
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_PING, 0).Finish());
}

void TeskRelayCtrl::SendGatewayRegistrationReq() {
  RelayGatewayRegistrationReq versions{};
  InitInterfaceVersion(&versions);
  versions[TESK_RELAY_MSG_UNREGI_REQ] = kUnregistrationVersion;
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_GW_REGI_REQ, versions.size())
                        .WriteBytes(versions)
                        .Finish());
}

void TeskRelayCtrl::SendRelayRegistrationRequest(uint32_t host_id) {
  RelayPacket packet = HostMessage(TESK_RELAY_MSG_REGI_REQ, host_id);
  VLOG(1) << "TeskRelayCtrl::SendRelayRegistrationRequest" << Dump(packet);
  LOG(INFO) << ToRelay() << "register host, host_id: 0x" << std::hex << host_id;
  AddPacketInfoList(std::move(packet));
}

void TeskRelayCtrl::SendRelayUnregistrationRequestV02(uint32_t host_id) {
  RelayPacket packet =
      RelayMessageBuilder(TESK_RELAY_MSG_UNREGI_REQ, 2 * kWord, kUnregistrationVersion)
          .Write<uint32_t>(host_id)
          .WriteLittleEndian(1)
          .Finish();
  VLOG(1) << "TeskRelayCtrl::SendRelayUnregistrationRequest" << Dump(packet);
  LOG(INFO) << ToRelay() << "unregister host, host_id: 0x" << std::hex << host_id;
  AddPacketInfoList(std::move(packet));
}

void TeskRelayCtrl::SendRelayShutDownRsp(uint32_t host_id) {
  LOG(INFO) << ToRelay() << "shut down host, host_id: 0x" << std::hex << host_id;
  AddPacketInfoList(HostMessage(TESK_RELAY_MSG_SHUTDOWN_RESP, host_id));
}

void TeskRelayCtrl::SendQueryConnectionRequest(uint32_t host_id, uint32_t transaction_id) {
  LOG_IF(INFO, IsAuthenticated(host_id) || WITHIN_STRANGER_LOG_RATE())
      << ToRelay() << "query connection, host_id: 0x" << std::hex << host_id;
  // A query that the budget pays for is worth writing only while the budget still counts it.
  if (host_query_budget_.Counts(host_id, transaction_id)) {
    request_.query = RelaySendQueue::HostQuery{host_id, transaction_id};
  }
  AddPacketInfoList(HostMessage(TESK_RELAY_MSG_QUERY_HOST_REQ, host_id, transaction_id));
}

void TeskRelayCtrl::SendUpdateNextSendHopRequest(uint32_t host_id, uint64_t hop) {
  LOG(INFO) << ToRelay() << "update next send hop, host_id: 0x: " << std::hex << host_id << std::dec
            << " " << hop;
  AddPacketInfoList(HopMessage(TESK_RELAY_MSG_UPDATE_SEND_HOP_REQ, host_id, hop));
}

void TeskRelayCtrl::SendUpdateNextRecvHopRequest(uint32_t host_id, uint64_t hop) {
  LOG(INFO) << ToRelay() << "update next recv hop, host_id: 0x: " << std::hex << host_id << std::dec
            << " " << hop;
  AddPacketInfoList(HopMessage(TESK_RELAY_MSG_UPDATE_RECV_HOP_REQ, host_id, hop));
}

void TeskRelayCtrl::SendAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                                         base::ByteSpan transport_key, base::ByteSpan auth_key) {
  LOG(INFO) << "TeskRelayCtrl::SendAddNewKeyRequest on" << ModeName() << std::hex << " host_id: 0x"
            << host_id << " transaction_id: 0x" << transaction_id << std::dec
            << " transport_key_length:" << transport_key.size()
            << " auth_key length:" << auth_key.size();
  const size_t size = 4 * kWord + kKeyMessageReservedSize + transport_key.size() + auth_key.size();
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_ADD_NEW_KEY_REQ, size)
                        .Write<uint32_t>(host_id)
                        .Write<uint32_t>(transaction_id)
                        .WriteZeros(kKeyMessageReservedSize)
                        .Write<uint32_t>(transport_key.size())
                        .Write<uint32_t>(auth_key.size())
                        .WriteBytes(transport_key)
                        .WriteBytes(auth_key)
                        .Finish());
}

void TeskRelayCtrl::SendSetCurrentKeyRequest(uint32_t host_id) {
  LOG(INFO) << "TeskRelayCtrl::SendSetCurrentKeyRequest on" << ModeName() << " host_id: 0x"
            << std::hex << host_id;
  AddPacketInfoList(HostMessage(TESK_RELAY_MSG_SET_CURRENT_KEY_REQ, host_id));
}

void TeskRelayCtrl::SendControlIndication(const L1Socket::PacketParseData& record) {
  // The record is packed: a member is copied out before anything can bind a reference to it.
  const uint32_t sender = record.host_id;
  const size_t size = 2 * kWord + sizeof(record.indication) + record.user_data_len;
  if (size != record.packet_len) {
    LOG(ERROR) << "TeskRelayCtrl::SendControlIndication drops a record whose lengths disagree";
    return;
  }
  VLOG(1) << "TeskRelayCtrl::SendControlIndication , datalen =" << size
          << " length in header=" << base::ConvertByteOrder<std::endian::big>(record.packet_len);
  LOG_IF(INFO, WITHIN_LOG_RATE()) << ToRelay()
                                  << "SendControlIndication msg_type: " << +record.indication
                                  << std::hex << " [0x" << +record.host_id << " -> 0x"
                                  << +record.target_host_id << "]";
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_CONTROL_INDICATIION, size)
                        .Write<uint32_t>(record.target_host_id)
                        .Write<uint32_t>(record.host_id)
                        .Write<uint8_t>(record.indication)
                        .WriteBytes(base::AsBytes(record.user_data, record.user_data_len))
                        .Finish(),
                    sender);
}

void TeskRelayCtrl::LogDataSent(uint32_t source_host_id, uint32_t target_host_id, int len) {
  // The count is shared by all threads, so it runs only while it is shown.
  VLOG(1) << "TeskRelayCtrl::SendData on" << ModeName() << "host_id: 0x - targetId(" << std::hex
          << source_host_id << " - " << target_host_id << std::dec << ") len=" << len
          << " data_seq=" << ++data_sent_count_;
}

int TeskRelayCtrl::SendData(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                            int len) {
  LogDataSent(source_host_id, target_host_id, len);
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_DATA_STREAM_IND, 2 * kWord + len)
                        .Write<uint32_t>(target_host_id)
                        .Write<uint32_t>(source_host_id)
                        .WriteBytes(base::AsBytes(data, len))
                        .Finish(),
                    source_host_id);
  return 0;
}

int TeskRelayCtrl::SendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data,
                                int len) {
  LogDataSent(source_host_id, target_host_id, len);
  const uint32_t sequence = datagram_counter_.fetch_add(1, std::memory_order_relaxed) + 1;
  AddPacketInfoList(RelayMessageBuilder(TESK_RELAY_MSG_DATA_GRAM_IND, 3 * kWord + len)
                        .Write<uint32_t>(target_host_id)
                        .Write<uint32_t>(source_host_id)
                        .WriteLittleEndian(sequence)
                        .WriteBytes(base::AsBytes(data, len))
                        .Finish(),
                    source_host_id);
  return 0;
}

void TeskRelayCtrl::SendRelayNotifyMsgData(base::ByteSpan indication) {
  if (relay_versions_[TESK_RELAY_MSG_NOTIFY_IND] == 0) return;
  if (std::optional<RelayPacket> packet = NotifyMessage(indication)) {
    // A consistent indication starts with its sender.
    uint32_t sender = 0;
    static_cast<void>(base::LittleEndianReader(indication).Read(sender));
    return AddPacketInfoList(std::move(*packet), sender);
  }
  LOG_IF(WARNING, WITHIN_LOG_RATE()) << "send notify relay msg ,dropped: its sizes disagree";
}
