/*
 * Counts the packets that still carry a piece of data and calls the delegate when an ack brings
 * that count to zero.
 */
#include "net/quic/recovery/quic_ack_notifier.h"

#include "base/logging.h"

namespace net {

QuicAckNotifier::QuicAckNotifier(DelegateInterface* delegate) : delegate_(delegate) {
  CHECK(delegate);
}

bool QuicAckNotifier::OnAck(QuicTime::Delta delta_largest_observed) {
  if (!HasUnackedPackets()) {
    LOG(ERROR) << "Acked more packets than were tracked. unacked_packets:" << unacked_packets_;
    return true;
  }
  // With two packets, the first abandoned and the second acked, the delegate is still told.
  if (--unacked_packets_ > 0) return false;
  delegate_->OnAckNotification(retransmitted_packet_count_, retransmitted_byte_count_,
                               delta_largest_observed);
  return true;
}

bool QuicAckNotifier::OnPacketAbandoned() {
  if (!HasUnackedPackets()) {
    LOG(ERROR) << "Abandoned more packets than were tracked. unacked_packets:" << unacked_packets_;
    return true;
  }
  return --unacked_packets_ == 0;
}

// The count of unacked packets stays as it is, because the new packet takes the place of the old
// one.
void QuicAckNotifier::OnPacketRetransmitted(int bytes) {
  ++retransmitted_packet_count_;
  retransmitted_byte_count_ += bytes;
}

}  // namespace net
