/*
 * Translates an endpoint to and from little-endian bytes: a 2-byte family code, the address and a
 * 2-byte port. Decode accepts exactly the layout that Encode produces.
 */
#include "net/quic/framing/quic_socket_address_coder.h"

#include "base/byte_io.h"

namespace net {
namespace {

// Fixed codes for the wire, since the system's own value for IPv6 differs between platforms.
constexpr uint16_t kWireFamilyIPv4 = 2;
constexpr uint16_t kWireFamilyIPv6 = 10;

}  // namespace

std::string QuicSocketAddressCoder::Encode() const {
  const AddressFamily family = address_.GetFamily();
  if (family == ADDRESS_FAMILY_UNSPECIFIED) return {};

  // Sized for IPv6, 2 + 16 + 2 = 20 bytes; IPv4 fills only 8.
  uint8_t buffer[sizeof(uint16_t) + kIPv6AddressSize + sizeof(uint16_t)];
  base::LittleEndianWriter writer(buffer);
  writer.Write<uint16_t>(family == ADDRESS_FAMILY_IPV4 ? kWireFamilyIPv4 : kWireFamilyIPv6)
      .WriteBytes(ip())
      .Write<uint16_t>(port());
  return std::string(base::AsChars(writer.written()));
}

bool QuicSocketAddressCoder::Decode(const char* data, size_t length) {
  base::LittleEndianReader reader(base::AsBytes(data, length));
  uint16_t family = 0;
  if (!reader.Read(family) || (family != kWireFamilyIPv4 && family != kWireFamilyIPv6))
    return false;

  base::ByteSpan address;
  uint16_t port = 0;
  if (!reader.ReadSpan(family == kWireFamilyIPv4 ? kIPv4AddressSize : kIPv6AddressSize, address) ||
      !reader.Read(port) || reader.remaining() != 0) {
    return false;
  }
  address_ = IPEndPoint(IPAddressNumber(address), port);
  return true;
}

}  // namespace net
