#include "common/TeskQuicSubSytem/lumosocket/channels/udp_sequence.h"

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/util/parameters.h"

udpSequence::udpSequence(const QuicEngineBase* engine, udpPacketProcess* receiver, int stream_id,
                         uint64_t connection_id)
    : RecordSequence(L2FrameHeader::kSize),
      engine_(engine),
      receiver_(receiver),
      connection_id_(connection_id),
      stream_id_(stream_id) {}

std::optional<size_t> udpSequence::ParseHeader(base::ByteSpan bytes) {
  const L2FrameHeader header = L2FrameHeader::Parse(bytes).value();
  TrackSequence(header.sequence);

  const bool good_magic = header.magic == L2FrameHeader::kMagic;
  if (good_magic && L2FrameHeader::CanCarry(header.frame_length - int{L2FrameHeader::kSize})) {
    return header.frame_length;
  }
  LOG_IF(INFO, !good_magic && WITHIN_LOG_RATE())
      << "connection L2UDP packet parse error,ignore data connection_id = 0x" << std::hex
      << connection_id_;
  LOG_IF(INFO, WITHIN_LOG_RATE())
      << "connection L2UDP packet parse error,drop data connection_id = 0x" << std::hex
      << connection_id_;
  return std::nullopt;
}

// Frames of many senders can share a stream, so a gap is ordinary.
void udpSequence::TrackSequence(uint32_t sequence) {
  if (last_packet_seq_debug_ != 0 && sequence != last_packet_seq_debug_ + 1) {
    VLOG(1) << "error :  stream_id_: " << stream_id_
            << " last_packet_seq_debug_ =" << last_packet_seq_debug_
            << " seq in packet :" << sequence << " on " << engine_->WorkModeName();
  }
  last_packet_seq_debug_ = sequence;
}

void udpSequence::OnRecord(base::ByteSpan record) {
  const L2Frame frame{.bytes = record, .sequence = last_packet_seq_debug_};
  if (DumpAllL2Data.get()) {
    LOG(INFO) << "\t L2Packet L2(recv):connection_id = 0x\t" << std::hex
              << ParseL2ConnectionId(frame.packet()).value_or(0) << std::dec
              << "\t seq:" << frame.sequence << " \tStream:" << stream_id_
              << "\t len:" << frame.packet().size() << " \t " << engine_->WorkModeName()
              << "\t L1: L1_connection_id = 0x" << std::hex << connection_id_;
  }
  receiver_->ProcessAndForwardPacket(frame);
}
