#pragma once

#include <cstdint>

#include "common/TeskQuicSubSytem/lumosocket/channels/l2_frame.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/record_sequence.h"

class QuicEngineBase;

// Receives complete layer-2 frames.
class udpPacketProcess {
 public:
  // The bytes are valid during the call, which must not touch the stream they came from.
  virtual void ProcessAndForwardPacket(const L2Frame& frame) = 0;
  virtual ~udpPacketProcess() = default;
};

// Reassembles the layer-2 frames of one stream. Owned by that stream's channel, on its loop.
class udpSequence : public RecordSequence {
 public:
  // The two ids only appear in log lines.
  udpSequence(const QuicEngineBase* engine, udpPacketProcess* receiver, int stream_id,
              uint64_t connection_id);

 private:
  std::optional<size_t> ParseHeader(base::ByteSpan header) override;
  void OnRecord(base::ByteSpan record) override;
  void TrackSequence(uint32_t sequence);

  const QuicEngineBase* const engine_;
  udpPacketProcess* const receiver_;
  const uint64_t connection_id_;
  const int stream_id_;
  uint32_t last_packet_seq_debug_ = 0;
};
