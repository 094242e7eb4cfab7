/*
 * Reads a packet number straight from a datagram's raw bytes, using the flags byte to find where
 * it lies and how long it is.
 */
#include "net/quic/connection/packet_number_hop.h"

#include "base/byte_io.h"

namespace net {

size_t get_packet_number_length(uint8_t public_flags) {
  return PacketNumberLengthFromFlags(public_flags);
}

size_t get_packet_number_offset(uint8_t public_flags) {
  const bool has_version = (public_flags & PACKET_PUBLIC_FLAGS_VERSION) != 0;
  return ConnectionIdLengthFromFlags(public_flags) + (has_version ? kQuicVersionSize : 0);
}

QuicPacketNumber get_packet_number_from_header(const char* data, size_t length) {
  base::LittleEndianReader reader(base::AsBytes(data, length));
  uint8_t flags = 0;
  base::ByteSpan bytes;
  if (!reader.Read(flags) || !reader.Skip(get_packet_number_offset(flags)) ||
      !reader.ReadSpan(get_packet_number_length(flags), bytes)) {
    return 0;
  }
  QuicPacketNumber packet_number = 0;
  // Little-endian, so the last byte is taken first: bytes 34 12 (hex) give 0x12, then 0x1234.
  for (size_t i = bytes.size(); i-- > 0;) packet_number = packet_number << 8 | bytes[i];
  return packet_number;
}

}  // namespace net
