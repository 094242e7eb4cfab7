#pragma once

#include <cstdint>

#include "net/quic/congestion_control/loss_detection_interface.h"

namespace net {

// Declares a packet lost after three nacks, when a packet sent a round trip later is acknowledged,
// or shortly after the last packet sent is. Owned by the sent packet manager; protocol thread only.
class TCPLossAlgorithm final : public LossDetectionInterface {
 public:
  LossDetectionType GetLossDetectionType() const override { return kNack; }
  LostPackets DetectLostPackets(const QuicUnackedPacketMap& unacked_packets, QuicTime now,
                                uint64_t largest_observed, const RttStats& rtt_stats) override;
  QuicTime GetLossTimeout() const override { return loss_timeout_; }

 private:
  QuicTime loss_timeout_ = QuicTime::Zero();
};

// Declares a missing packet lost 1.25 round trips after it was sent. Owned by the sent packet
// manager; protocol thread only.
class TimeLossAlgorithm final : public LossDetectionInterface {
 public:
  LossDetectionType GetLossDetectionType() const override { return kTime; }
  LostPackets DetectLostPackets(const QuicUnackedPacketMap& unacked_packets, QuicTime now,
                                uint64_t largest_observed, const RttStats& rtt_stats) override;
  QuicTime GetLossTimeout() const override { return loss_timeout_; }

 private:
  QuicTime loss_timeout_ = QuicTime::Zero();
};

}  // namespace net
