#pragma once

#include <cstdint>

#include "net/quic/quic_time.h"

namespace net {

// Ends slow start before the first loss, when the RTT of a round of packets has clearly risen above
// the path's minimum. Owned by a sender; the protocol thread only.
class HybridSlowStart {
 public:
  void OnPacketSent(uint64_t packet_number) { last_sent_packet_number_ = packet_number; }
  void OnPacketAcked(uint64_t packet_number, bool in_slow_start) {
    if (in_slow_start && IsEndOfRound(packet_number)) started_ = false;
  }
  bool IsEndOfRound(uint64_t packet_number) const { return end_packet_number_ <= packet_number; }

  void Restart();
  void StartReceiveRound(uint64_t last_sent);

  // Takes one RTT sample. The window is in packets.
  bool ShouldExitSlowStart(QuicTime::Delta latest_rtt, QuicTime::Delta min_rtt,
                           uint64_t congestion_window);

 private:
  bool started_ = false;
  bool delay_increase_found_ = false;
  uint32_t rtt_sample_count_ = 0;
  uint64_t last_sent_packet_number_ = 0;
  uint64_t end_packet_number_ = 0;
  QuicTime::Delta round_min_rtt_ = QuicTime::Delta::Zero();
};

}  // namespace net
