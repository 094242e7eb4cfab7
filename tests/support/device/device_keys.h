#pragma once

// A device's side of hello authentication and key rotation, straight over OpenSSL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test {

struct DeviceKeys {
  static constexpr char kPlaceholder[] = "9051906290519062";

  bool operator==(const DeviceKeys&) const = default;

  std::string master = kPlaceholder;
  std::string transport = kPlaceholder;
  std::string auth = kPlaceholder;
};

// The text of option 8. `message_tag` is "CHLO" or "SHLO", and the nonce is raw bytes.
std::string HelloAuthData(std::string_view auth_key, uint32_t host, std::string_view nonce,
                          std::string_view message_tag);

// One rotation. It starts with fresh nonces and a fresh key pair, which a test may then spoil.
struct KeyRotation {
  KeyRotation(uint32_t host, int suite, DeviceKeys old_keys);

  // The payloads of the device's messages; the ping and the saved-key indication are alike.
  std::string Request() const;
  std::string Ping() const;
  // Sets `secret` and `new_keys`. False unless the response is a success and authentic.
  bool Accept(std::string_view response);

  uint32_t host;
  int suite;
  DeviceKeys old_keys;
  std::string client_nonce;
  std::string transport_salt;
  std::string auth_salt;
  std::string private_key;
  std::string public_key;
  std::string secret;
  std::optional<DeviceKeys> new_keys;
};

std::string RandomBytes(size_t size);
std::string LowerHex(std::string_view bytes);

}  // namespace test
