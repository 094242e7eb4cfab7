/*
 * XORs packet payloads into one parity, so that once the group's FEC packet is folded in too, what
 * remains is the single absent payload. Update takes packets in any order and remembers their
 * numbers; UpdateFec adds the redundancy and fixes the protected range. Both go through
 * UpdateParity and record their own state only after it succeeds. The range and the received
 * numbers then tell whether Revive can hand out the parity as the lost packet.
 */
#include "net/quic/framing/quic_fec_group.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log_rate_limiter.h"
#include "base/logging.h"

namespace net {
namespace {

bool Covers(QuicPacketNumber lowest, QuicPacketNumber highest, QuicPacketNumber packet_number) {
  if (packet_number >= lowest && packet_number <= highest) return true;
  LOG_IF(ERROR, WITHIN_LOG_RATE()) << "FEC group does not cover received packet: " << packet_number;
  return false;
}

}  // namespace

bool QuicFecGroup::Update(EncryptionLevel encryption_level, const QuicPacketHeader& header,
                          std::string_view decrypted_payload) {
  const QuicPacketNumber number = header.packet_number;
  // A payload folded in twice would cancel itself out of the parity, since x ^ x is 0.
  if (received_packets_.Contains(number)) return false;
  if (range_known() && !Covers(min_protected_packet_, max_protected_packet_, number)) return false;
  if (!UpdateParity(encryption_level, decrypted_payload)) return false;
  received_packets_.Add(number);
  return true;
}

bool QuicFecGroup::UpdateFec(EncryptionLevel encryption_level, QuicPacketNumber fec_packet_number,
                             const QuicFecData& fec) {
  // Group 0 comes from an FEC packet that names no group.
  if (range_known() || fec.fec_group == 0) return false;
  // The group number is its first packet and the FEC packet follows its last: group 5 in FEC
  // packet 9 protects 5 to 8.
  const QuicPacketNumber highest = fec_packet_number - 1;
  for (QuicPacketNumber number : received_packets_) {
    if (!Covers(fec.fec_group, highest, number)) return false;
  }
  if (!UpdateParity(encryption_level, fec.redundancy)) return false;
  min_protected_packet_ = fec.fec_group;
  max_protected_packet_ = highest;
  return true;
}

bool QuicFecGroup::UpdateParity(EncryptionLevel encryption_level, std::string_view payload) {
  if (payload.size() > parity_.size()) {
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << "Illegal payload size: " << payload.size();
    return false;
  }
  XorBuffers(payload.data(), payload.size(), parity_.data());
  // Shorter payloads count as padded with zeros, so the parity is as long as the longest.
  parity_length_ = std::max(parity_length_, payload.size());
  effective_encryption_level_ = std::min(effective_encryption_level_, encryption_level);
  return true;
}

void QuicFecGroup::XorBuffers(const char* input, size_t length, char* output) {
  size_t done = 0;
  for (; length - done >= sizeof(uint64_t); done += sizeof(uint64_t)) {
    uint64_t in;
    uint64_t out;
    std::memcpy(&in, input + done, sizeof(in));
    std::memcpy(&out, output + done, sizeof(out));
    out ^= in;
    std::memcpy(output + done, &out, sizeof(out));
  }
  for (; done < length; ++done) output[done] ^= input[done];
}

QuicPacketCount QuicFecGroup::NumMissingPackets() const {
  if (!range_known()) return std::numeric_limits<QuicPacketCount>::max();
  // With 5 to 8 protected and 5, 6 and 8 received this is 8 - 5 + 1 - 3 = 1.
  return max_protected_packet_ - min_protected_packet_ + 1 - NumReceivedPackets();
}

size_t QuicFecGroup::Revive(QuicPacketHeader* header, char* payload, size_t payload_length) {
  if (!CanRevive() || payload_length < parity_length_) return 0;

  QuicPacketNumber missing = min_protected_packet_;
  while (received_packets_.Contains(missing)) ++missing;
  // Finishes the group, so a second call returns 0 and Update refuses the original if it arrives
  // late.
  received_packets_.Add(missing);

  std::copy_n(parity_.data(), parity_length_, payload);
  header->packet_number = missing;
  header->entropy_flag = false;  // The parity does not cover it.
  return parity_length_;
}

// Once the range is known the whole group must lie below the number; before that its lowest
// received packet decides.
bool QuicFecGroup::ProtectsPacketsBefore(QuicPacketNumber packet_number) const {
  if (range_known()) return max_protected_packet_ < packet_number;
  return !received_packets_.Empty() && received_packets_.Min() < packet_number;
}

}  // namespace net
