#include "net/quic/congestion_control/loss_algorithms.h"

#include <algorithm>

#include "base/logging.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/recovery/quic_unacked_packet_map.h"

namespace net {
namespace {

constexpr uint64_t kNacksBeforeLoss = 3;
constexpr QuicTime::Delta kMinLossDelay = QuicTime::Delta::FromMilliseconds(5);
constexpr double kLossDelayMultiplier = 1.25;

QuicTime::Delta LossDelay(QuicTime::Delta rtt) {
  return std::max(kMinLossDelay, rtt.Multiply(kLossDelayMultiplier));
}

// Gathers the lost ones among the packets in flight up to `largest_observed`. `lost_at` says from
// when a record counts as lost, or QuicTime::Infinite() if it is not under suspicion. The first
// packet whose time is still to come ends the walk, and that time is the result; otherwise zero.
template <typename LostAt>
QuicTime CollectLostPackets(const QuicUnackedPacketMap& unacked_packets, QuicTime now,
                            uint64_t largest_observed, LostAt lost_at,
                            LossDetectionInterface::LostPackets* lost) {
  for (uint64_t number = unacked_packets.GetLeastUnacked();
       number <= largest_observed && unacked_packets.Contains(number); ++number) {
    const TransmissionInfo& info = unacked_packets.GetTransmissionInfo(number);
    if (!info.in_flight) continue;
    LOG_IF(ERROR, info.nack_count == 0 && info.sent_time.IsInitialized())
        << "All packets less than largest observed should have been nacked."
        << "packet_number:" << number << " largest_observed:" << largest_observed;

    const QuicTime when_lost = lost_at(info);
    if (when_lost == QuicTime::Infinite()) continue;
    if (now < when_lost) return when_lost;
    lost->push_back(number);
  }
  return QuicTime::Zero();
}

}  // namespace

LossDetectionInterface::LostPackets TCPLossAlgorithm::DetectLostPackets(
    const QuicUnackedPacketMap& unacked_packets, QuicTime now, uint64_t largest_observed,
    const RttStats& rtt_stats) {
  const QuicTime::Delta srtt = rtt_stats.smoothed_rtt();
  const auto lost_at = [&](const TransmissionInfo& info) {
    if (info.nack_count >= kNacksBeforeLoss) return now;
    if (info.sent_time + srtt < unacked_packets.GetTransmissionInfo(largest_observed).sent_time) {
      return now;
    }
    // Early retransmit (RFC 5827): once the last packet is acknowledged no more nacks can come.
    if (info.retransmittable_frames && unacked_packets.largest_sent_packet() == largest_observed) {
      return info.sent_time + LossDelay(srtt);
    }
    return QuicTime::Infinite();
  };
  LostPackets lost;
  loss_timeout_ = CollectLostPackets(unacked_packets, now, largest_observed, lost_at, &lost);
  return lost;
}

LossDetectionInterface::LostPackets TimeLossAlgorithm::DetectLostPackets(
    const QuicUnackedPacketMap& unacked_packets, QuicTime now, uint64_t largest_observed,
    const RttStats& rtt_stats) {
  const QuicTime::Delta delay =
      LossDelay(std::max(rtt_stats.smoothed_rtt(), rtt_stats.latest_rtt()));
  const auto lost_at = [delay](const TransmissionInfo& info) { return info.sent_time + delay; };
  LostPackets lost;
  loss_timeout_ = CollectLostPackets(unacked_packets, now, largest_observed, lost_at, &lost);
  return lost;
}

}  // namespace net
