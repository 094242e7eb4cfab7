/*
 * Copies protected packets into memory of their own and prints packets and headers as text.
 */
#include "net/quic/quic_packets.h"

#include <ostream>

namespace net {

QuicEncryptedPacket QuicEncryptedPacket::Clone() const {
  auto bytes = std::make_unique_for_overwrite<char[]>(length());
  // Fills the whole buffer, which was allocated without zeroing. The clone then stays valid after
  // the source's bytes are gone.
  std::copy_n(data(), length(), bytes.get());
  return {std::move(bytes), length()};
}

std::ostream& operator<<(std::ostream& os, const QuicEncryptedPacket& packet) {
  return os << packet.length() << "-byte data";
}

std::ostream& operator<<(std::ostream& os, const QuicPacketHeader& header) {
  const QuicPacketPublicHeader& open = header.public_header;
  os << "{ connection_id: " << open.connection_id
     << ", connection_id_length:" << open.connection_id_length
     << ", packet_number_length:" << open.packet_number_length
     << ", reset_flag: " << open.reset_flag << ", version_flag: " << open.version_flag;
  // The list is filled for received packets only, so a header to be sent can print no versions
  // here.
  if (open.version_flag) {
    os << " version: ";
    for (QuicVersion version : open.versions) os << version << " ";
  }
  // Without the cast, the one-byte hash would print as a character.
  return os << ", fec_flag: " << header.fec_flag << ", entropy_flag: " << header.entropy_flag
            << ", entropy hash: " << static_cast<int>(header.entropy_hash)
            << ", packet_number: " << header.packet_number
            << ", is_in_fec_group:" << header.is_in_fec_group << ", fec_group: " << header.fec_group
            << "}\n";
}

}  // namespace net
