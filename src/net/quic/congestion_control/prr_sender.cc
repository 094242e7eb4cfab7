#include "net/quic/congestion_control/prr_sender.h"

#include "net/quic/quic_types.h"

namespace net {

void PrrSender::OnPacketLost(uint64_t bytes_in_flight) {
  *this = {};
  bytes_in_flight_before_loss_ = bytes_in_flight;
}

void PrrSender::OnPacketAcked(uint64_t bytes) {
  bytes_delivered_since_loss_ += bytes;
  ++ack_count_since_loss_;
}

QuicTime::Delta PrrSender::TimeUntilSend(uint64_t congestion_window, uint64_t bytes_in_flight,
                                         uint64_t slow_start_threshold) const {
  return CanSend(congestion_window, bytes_in_flight, slow_start_threshold)
             ? QuicTime::Delta::Zero()
             : QuicTime::Delta::Infinite();
}

bool PrrSender::CanSend(uint64_t congestion_window, uint64_t bytes_in_flight,
                        uint64_t slow_start_threshold) const {
  // The first retransmission always goes, and the ack clock must not stop.
  if (bytes_sent_since_loss_ == 0 || bytes_in_flight < kDefaultTCPMSS) return true;

  // Below the window, climb back no faster than slow start would.
  if (congestion_window > bytes_in_flight) {
    return bytes_delivered_since_loss_ + ack_count_since_loss_ * kDefaultTCPMSS >
           bytes_sent_since_loss_;
  }
  // Sent / delivered < threshold / flight before the loss, without the divisions.
  return bytes_delivered_since_loss_ * slow_start_threshold >
         bytes_sent_since_loss_ * bytes_in_flight_before_loss_;
}

}  // namespace net
