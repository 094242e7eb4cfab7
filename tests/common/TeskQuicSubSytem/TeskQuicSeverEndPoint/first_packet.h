#pragma once

#include <cstdint>
#include <string>

#include "net/quic/crypto/crypto_protocol.h"
#include "support/quic/test_crypters.h"
#include "support/relay/scripted_relay.h"

namespace test {

// The version flag, an 8-byte connection id and a 6-byte packet number.
inline constexpr uint8_t kFirstPacketFlags = 0x3D;

// A datagram whose headers are in order and whose payload, all padding, opens with the transport
// key that the scripted relay gives every host unless told otherwise.
inline std::string FirstPacket(uint64_t connection_id, uint64_t number = 1,
                               uint8_t flags = kFirstPacketFlags, const char* version = "Q025") {
  // The reserve bits are set after sealing, and cleared before opening.
  std::string bytes(1, static_cast<char>(flags & 0x3F));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(connection_id >> 8 * i);
  if (flags & 0x01) bytes += version;
  for (int i = 0; i < 6; ++i) bytes += static_cast<char>(number >> 8 * i);
  // The private flags, then a padding frame.
  const std::string plaintext(21, '\0');
  const auto encrypter = MakeEncrypter(net::kAESG, RelayHost::kDefaultKey);
  std::string sealed(encrypter->GetCiphertextSize(plaintext.size()), '\0');
  size_t length = 0;
  encrypter->EncryptPacket(number, bytes, plaintext, sealed.data(), &length, sealed.size());
  bytes[0] = static_cast<char>(flags);
  return bytes + sealed.substr(0, length);
}

}  // namespace test
