#include "support/device/device_keys.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <utility>

#include "base/logging.h"
#include "base/rand_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/string_util.h"
#include "net/quic/crypto/curve25519_key_exchange.h"
#include "support/device/device_wire.h"

namespace test {
namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kSlotSize = 32;
constexpr int kDerivationRounds = 10;

// Where a response keeps its values.
constexpr size_t kResultOffset = 4;
constexpr size_t kServerNonceOffset = 120;
constexpr size_t kServerKeyOffset = 192;
constexpr size_t kAuthDataOffset = 228;

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

std::string Sign(std::string_view key, uint32_t host, std::string_view nonce,
                 std::string_view subject) {
  const std::string message = LittleEndian(host).append(nonce).append(subject);
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  CHECK(HMAC(EVP_sha256(), std::string(key).c_str(), key.size(), Bytes(message), message.size(),
             digest, &size));
  return {digest, digest + size};
}

std::string Derive(std::string_view secret, std::string_view salt) {
  uint8_t key[kKeySize];
  CHECK(PKCS5_PBKDF2_HMAC(secret.data(), secret.size(), Bytes(salt), salt.size(), kDerivationRounds,
                          EVP_sha256(), kKeySize, key));
  return {key, key + kKeySize};
}

// The whole length, then the value cut or padded to the slot.
std::string Slot(std::string value) {
  const std::string length = LittleEndian(value.size());
  value.resize(kSlotSize);
  return length + value;
}

const char* SuiteName(int suite) {
  if (suite == 3) return "LUMO_ECDH_PSK_WITH_SM4_SM3";
  return suite == 2 ? "LUMO_ECDH_PSK_WITH_AES_256_CTR_SHA256"
                    : "LUMO_ECDH_PSK_WITH_AES_128_CTR_SHA";
}

}  // namespace

std::string RandomBytes(size_t size) {
  std::string bytes(size, '\0');
  base::RandBytes(bytes.data(), size);
  return bytes;
}

std::string LowerHex(std::string_view bytes) {
  return base::ToLowerASCII(base::HexEncode(bytes.data(), bytes.size()));
}

std::string HelloAuthData(std::string_view auth_key, uint32_t host, std::string_view nonce,
                          std::string_view message_tag) {
  return LowerHex(Sign(auth_key, host, nonce, message_tag));
}

KeyRotation::KeyRotation(uint32_t host, int suite, DeviceKeys old_keys)
    : host(host),
      suite(suite),
      old_keys(std::move(old_keys)),
      client_nonce(RandomBytes(kSlotSize)),
      transport_salt(RandomBytes(kSlotSize)),
      auth_salt(RandomBytes(kSlotSize)),
      private_key(RandomBytes(kSlotSize)),
      public_key(net::Curve25519KeyExchange::New(private_key)->public_value()) {}

std::string KeyRotation::Request() const {
  return LittleEndian(host) + Slot("orvel.prov.0.1") + Slot(SuiteName(suite)) + Slot(client_nonce) +
         Slot(transport_salt) + Slot(auth_salt) + Slot("Curve25519") + Slot(public_key) +
         Slot(Sign(old_keys.master, host, client_nonce, public_key));
}

std::string KeyRotation::Ping() const { return LittleEndian(host) + Slot(client_nonce); }

bool KeyRotation::Accept(std::string_view response) {
  if (response.size() < kAuthDataOffset || LittleEndianAt(response, 0) != host ||
      LittleEndianAt(response, kResultOffset) != 0) {
    return false;
  }
  const std::string_view server_nonce = response.substr(kServerNonceOffset, kSlotSize);
  const std::string_view server_key = response.substr(kServerKeyOffset, kSlotSize);
  if (response.substr(kAuthDataOffset) != Sign(old_keys.master, host, server_nonce, server_key) ||
      !net::Curve25519KeyExchange::New(private_key)->CalculateSharedKey(server_key, &secret)) {
    return false;
  }
  secret.resize(kKeySize);
  new_keys = {old_keys.master, Derive(secret, transport_salt), Derive(secret, auth_salt)};
  return true;
}

}  // namespace test
