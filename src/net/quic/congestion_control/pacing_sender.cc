/*
 * Delays packets that the wrapped sender would let go at once, so that they leave at its pacing
 * rate. Each send moves the ideal time of the next packet forward by one transfer time, and
 * TimeUntilSend() turns that time into a wait. A wait it hands out also tells the next
 * OnPacketSent() that a late alarm may have to be made up for.
 */
#include "net/quic/congestion_control/pacing_sender.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

bool PacingSender::OnPacketSent(QuicTime sent_time, uint64_t bytes_in_flight,
                                uint64_t packet_number, uint64_t bytes,
                                HasRetransmittableData retransmittable) {
  const bool in_flight =
      sender_->OnPacketSent(sent_time, bytes_in_flight, packet_number, bytes, retransmittable);
  // Packets without retransmittable data use up neither tokens nor pacing time.
  if (retransmittable == NO_RETRANSMITTABLE_DATA) return in_flight;

  const bool leaves_quiescence = bytes_in_flight == 0 && !InRecovery();
  // In recovery an empty pipe earns no new burst.
  if (leaves_quiescence) {
    burst_tokens_ = std::min(initial_packet_burst_,
                             static_cast<uint32_t>(GetCongestionWindow() / kDefaultTCPMSS));
  }
  if (burst_tokens_ > 0) {
    --burst_tokens_;
    StopCatchingUp();
    ideal_next_packet_send_time_ = QuicTime::Zero();
  } else {
    ScheduleNextPacket(sent_time, PacingRate().TransferTime(bytes));
  }
  return in_flight;
}

void PacingSender::ScheduleNextPacket(QuicTime sent_time, QuicTime::Delta transfer_time) {
  // Time that passed without a delay is not credited: the next slot counts from this send if the
  // schedule lies in the past.
  if (!was_last_send_delayed_) {
    ideal_next_packet_send_time_ =
        std::max(ideal_next_packet_send_time_, sent_time) + transfer_time;
    return;
  }

  // The alarm may have fired late. Keep to the old schedule for as long as data keeps coming.
  ideal_next_packet_send_time_ = ideal_next_packet_send_time_ + transfer_time;
  // A gap longer than one transfer time since the last catch-up send means that data ran out,
  // which ends the catching up.
  const bool application_limited = last_delayed_packet_sent_time_.IsInitialized() &&
                                   sent_time > last_delayed_packet_sent_time_ + transfer_time;
  const bool behind_schedule = ideal_next_packet_send_time_ <= sent_time;
  if (behind_schedule && !application_limited) {
    last_delayed_packet_sent_time_ = sent_time;
  } else {
    StopCatchingUp();
  }
}

void PacingSender::StopCatchingUp() {
  was_last_send_delayed_ = false;
  last_delayed_packet_sent_time_ = QuicTime::Zero();
}

QuicTime::Delta PacingSender::TimeUntilSend(QuicTime now, uint64_t bytes_in_flight,
                                            HasRetransmittableData retransmittable) const {
  const QuicTime::Delta time_until_send =
      sender_->TimeUntilSend(now, bytes_in_flight, retransmittable);
  if (burst_tokens_ > 0 || bytes_in_flight == 0) return time_until_send;
  if (!time_until_send.IsZero()) {
    CHECK(time_until_send.IsInfinite());
    return time_until_send;
  }
  if (retransmittable == NO_RETRANSMITTABLE_DATA) return QuicTime::Delta::Zero();

  const QuicTime::Delta wait = ideal_next_packet_send_time_ - now;
  // An alarm cannot resolve a shorter wait; one already past is negative and passes too.
  if (wait <= alarm_granularity_) {
    VLOG(1) << "Sending packet now";
    return QuicTime::Delta::Zero();
  }
  VLOG(1) << "Delaying packet: " << wait.ToMicroseconds();
  was_last_send_delayed_ = true;
  return wait;
}

}  // namespace net
