#pragma once

#include <cstdint>
#include <string>

namespace test {

// The version flag, an 8-byte connection id and a 6-byte packet number.
inline constexpr uint8_t kFirstPacketFlags = 0x3D;

// A datagram whose headers are in order and whose payload no key opens.
inline std::string FirstPacket(uint64_t connection_id, uint64_t number = 1,
                               uint8_t flags = kFirstPacketFlags, const char* version = "Q025") {
  std::string bytes(1, static_cast<char>(flags));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(connection_id >> 8 * i);
  if (flags & 0x01) bytes += version;
  for (int i = 0; i < 6; ++i) bytes += static_cast<char>(number >> 8 * i);
  return bytes + std::string(20, 'x');
}

}  // namespace test
