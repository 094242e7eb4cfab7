#pragma once

#include <cstdint>

#include "net/quic/quic_time.h"

namespace net {

// Proportional rate reduction (RFC 6937): spreads the cut of the window over the whole recovery.
// Owned by a sender; the protocol thread only.
class PrrSender {
 public:
  void OnPacketLost(uint64_t bytes_in_flight);
  void OnPacketSent(uint64_t bytes) { bytes_sent_since_loss_ += bytes; }
  void OnPacketAcked(uint64_t bytes);

  // Zero or infinite. All three arguments are in bytes.
  QuicTime::Delta TimeUntilSend(uint64_t congestion_window, uint64_t bytes_in_flight,
                                uint64_t slow_start_threshold) const;

 private:
  bool CanSend(uint64_t congestion_window, uint64_t bytes_in_flight,
               uint64_t slow_start_threshold) const;

  uint64_t bytes_sent_since_loss_ = 0;
  uint64_t bytes_delivered_since_loss_ = 0;
  uint64_t ack_count_since_loss_ = 0;
  uint64_t bytes_in_flight_before_loss_ = 0;
};

}  // namespace net
