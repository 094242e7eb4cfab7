#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/quic/quic_time.h"

namespace net {

class QuicUnackedPacketMap;
class RttStats;

enum LossDetectionType : int32_t {
  kNack = 0,
  kTime = 1,
};

// Decides which packets in flight are lost. Owned by the sent packet manager; the connection's
// protocol thread only.
class LossDetectionInterface {
 public:
  // Packet numbers, ascending.
  using LostPackets = std::vector<uint64_t>;

  // Null for an unknown type.
  static std::unique_ptr<LossDetectionInterface> Create(LossDetectionType type);

  virtual ~LossDetectionInterface() = default;

  virtual LossDetectionType GetLossDetectionType() const = 0;

  // `largest_observed` must be a packet that was sent.
  virtual LostPackets DetectLostPackets(const QuicUnackedPacketMap& unacked_packets, QuicTime now,
                                        uint64_t largest_observed, const RttStats& rtt_stats) = 0;

  // When the last detection wants to run again; zero for never.
  virtual QuicTime GetLossTimeout() const = 0;
};

}  // namespace net
