#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_ind_packet_sequence.h"

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/ctrl_indication_handle_dispatch.h"
#include "common/TeskQuicSubSytem/relay/relay_requests.h"

namespace L1Socket {
namespace {

// The data is whatever follows the header in `bytes`.
std::optional<PacketParseData> ParseRecord(base::ByteSpan bytes) {
  base::LittleEndianReader reader(bytes);
  uint16_t packet_len = 0;
  CtrlIndicationHead head;
  uint8_t indication = 0;
  if (!reader.Read(packet_len) || !reader.Read(head.target_host_id) || !reader.Read(head.host_id) ||
      !reader.Read(indication)) {
    return std::nullopt;
  }
  return PacketParseData{.packet_len = packet_len,
                         .target_host_id = head.target_host_id,
                         .host_id = head.host_id,
                         .indication = indication,
                         .user_data_len = static_cast<uint16_t>(reader.remaining()),
                         .user_data = base::AsChars(reader.rest()).data()};
}

}  // namespace

CtrlIndPacketSequence::CtrlIndPacketSequence(CtrlIndicationHandleDispatch* dispatcher)
    : RecordSequence(kCtrlIndicationHeaderSize), dispatcher_(dispatcher) {}

std::optional<size_t> CtrlIndPacketSequence::ParseHeader(base::ByteSpan header) {
  const uint16_t packet_len = ParseRecord(header).value().packet_len;
  const size_t record_size = kCtrlIndicationLengthSize + packet_len;
  if (record_size >= kCtrlIndicationHeaderSize) return record_size;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "CtrlIndPacketSequence::doParse malformed header,drop data packet_len=" << packet_len
      << " connection_id = 0x" << std::hex << dispatcher_->connection_id();
  return std::nullopt;
}

bool CtrlIndPacketSequence::HoldsBack(base::ByteSpan record) {
  return dispatcher_->HoldsBack(ParseRecord(record).value());
}

void CtrlIndPacketSequence::OnRecord(base::ByteSpan record) {
  dispatcher_->OnPacket(ParseRecord(record).value());
}

void CtrlIndPacketSequence::OnChunkRead(size_t size) {
  LOG_IF(INFO, WITHIN_LOG_RATE()) << "CtrlIndPacketSequence::doParse on "
                                  << dispatcher_->WorkModeName() << " connection_id = 0x"
                                  << std::hex << dispatcher_->connection_id() << std::dec
                                  << " dataLen=" << size;
}

}  // namespace L1Socket
