#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "net/quic/packet_number_queue.h"
#include "net/quic/quic_packets.h"

namespace net {

// The XOR parity of a run of packets, from which a single lost one can be rebuilt. Owned by the
// packet creator when sending and by the connection when receiving; connection's thread.
class QuicFecGroup {
 public:
  // Fold in a protected packet, and the group's FEC packet. A refusal leaves the group unchanged.
  bool Update(EncryptionLevel encryption_level, const QuicPacketHeader& header,
              std::string_view decrypted_payload);
  bool UpdateFec(EncryptionLevel encryption_level, QuicPacketNumber fec_packet_number,
                 const QuicFecData& fec);

  bool CanRevive() const { return NumMissingPackets() == 1; }
  bool IsFinished() const { return NumMissingPackets() == 0; }
  QuicPacketCount NumReceivedPackets() const { return received_packets_.NumPackets(); }
  // The largest count until the FEC packet has been seen.
  QuicPacketCount NumMissingPackets() const;

  // Rebuilds the one missing packet, padded with zeros. Returns its length, or 0 if it cannot.
  size_t Revive(QuicPacketHeader* header, char* payload, size_t payload_length);

  bool ProtectsPacketsBefore(QuicPacketNumber packet_number) const;

  // 0 until the FEC packet has been seen.
  QuicPacketNumber min_protected_packet() const { return min_protected_packet_; }
  std::string_view payload_parity() const { return {parity_.data(), parity_length_}; }
  // The lowest level of any packet folded in.
  EncryptionLevel effective_encryption_level() const { return effective_encryption_level_; }

  static void XorBuffers(const char* input, size_t length, char* output);

 private:
  bool range_known() const { return min_protected_packet_ != 0; }
  bool UpdateParity(EncryptionLevel encryption_level, std::string_view payload);

  PacketNumberQueue received_packets_;
  QuicPacketNumber min_protected_packet_ = 0;
  QuicPacketNumber max_protected_packet_ = 0;
  std::array<char, kMaxPacketSize> parity_{};
  size_t parity_length_ = 0;
  EncryptionLevel effective_encryption_level_ = NUM_ENCRYPTION_LEVELS;
};

}  // namespace net
