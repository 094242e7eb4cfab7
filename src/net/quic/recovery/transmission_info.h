#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

// The packet numbers under which one piece of data was sent, oldest first.
using TransmissionList = std::vector<uint64_t>;

// The record of one sent packet number. Owned by the unacknowledged packet map.
struct TransmissionInfo {
  bool HasHandshakeFrames() const {
    return retransmittable_frames && retransmittable_frames->HasCryptoHandshake() == IS_HANDSHAKE;
  }

  // What to send again if this packet is lost. Only the newest transmission holds the frames.
  std::unique_ptr<RetransmittableFrames> retransmittable_frames;
  QuicPacketNumberLength packet_number_length = PACKET_1BYTE_PACKET_NUMBER;
  QuicTime sent_time = QuicTime::Zero();
  uint64_t bytes_sent = 0;
  // The largest distance to the peer's largest observed packet while this one was missing.
  uint64_t nack_count = 0;
  TransmissionType transmission_type = NOT_RETRANSMISSION;
  // Shared by every record that it names; null while the data was sent only once.
  std::shared_ptr<TransmissionList> all_transmissions;
  bool in_flight = false;
  // An ack of this packet can no longer be matched to data.
  bool is_unackable = false;
  bool is_fec_packet = false;
};

}  // namespace net
