/*
 * Turns the toolkit's primitives into the operations of the key exchange: random numbers, the ECDH
 * step, key derivation, authentication data, record encryption and hexadecimal text. Each instance
 * holds only a pointer to the shared toolkit, which the first constructor call sets up. A
 * handshake runs from GetEcdhPublicKey through CalculateMasterKey to GetTransportKey and
 * GetAuthKey, and the authentication key then signs messages. Provisioning has no master key yet,
 * so it stretches a PIN or password into an HMAC key instead. Peers must build each message byte
 * for byte alike, so a change to order, lengths or iteration counts here breaks agreement with
 * them.
 */
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypter_if.h"

#include <openssl/crypto.h>

#include <array>
#include <mutex>

#include "base/byte_io.h"
#include "base/lazy_instance.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/TeskQuicSubSytem/keys/key_log.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_encrypt.h"

using encryption::HMAC_Alg;
using encryption::TeskQuicEncrypt;
using key_exchange::kHidden;

namespace {

constexpr char kEcdhAlgorithmName[] = "Curve25519";

// Peers derive with the same numbers, so they cannot be raised.
constexpr int kConnectionKeyIterations = 10;
// Sixteen bytes is the key size of AES-128. Both lengths here stay under the 64 bytes that
// PBKDF2_HMAC_SHA256 can derive.
constexpr uint32_t kConnectionKeyLength = 16;
constexpr int kProvisionKeyIterations = 21122;
constexpr uint32_t kProvisionKeyLength = 32;

// Host id 0x01020304 becomes the bytes 04 03 02 01, followed by the two parts. No length or
// separator goes in between, so both ends must join the same parts in the same order.
std::string HostMessage(uint32_t host_id, std::string_view first, std::string_view second) {
  std::array<uint8_t, sizeof(host_id)> id;
  base::LittleEndianWriter(id).Write<uint32_t>(host_id);
  return std::string(base::AsChars(id)).append(first).append(second);
}

bool HmacSha256(std::string_view key, std::string_view message, std::string& out) {
  return TeskQuicEncrypt::HMAC_Compute(HMAC_Alg::kSha256, key, message, /*hex=*/false, &out);
}

// The secret serves as the PBKDF2 password and the nonce as its salt, so the same pair gives the
// same 16 bytes on both ends.
bool DeriveConnectionKey(std::string_view secret, std::string_view nonce, std::string& out) {
  return TeskQuicEncrypt::PBKDF2_HMAC_SHA256(secret, nonce, kConnectionKeyIterations,
                                             kConnectionKeyLength, out);
}

// The stretched key stays local and only the HMAC leaves. If the derivation fails, the HMAC is not
// run.
bool ProvisionAuthData(std::string_view password, std::string_view salt, std::string_view message,
                       std::string& out) {
  std::string key;
  return TeskQuicEncrypt::PBKDF2_HMAC_SHA256(password, salt, kProvisionKeyIterations,
                                             kProvisionKeyLength, key) &&
         HmacSha256(key, message, out);
}

}  // namespace

TeskQuicEncrypterIF::TeskQuicEncrypterIF() : encrypt_(Init()) {}

TeskQuicEncrypt* TeskQuicEncrypterIF::Init() {
  // Never destroyed: protocol threads still run while the process exits.
  static constinit base::LeakyLazyInstance<TeskQuicEncrypt> toolkit;
  static std::once_flag init_flag_;
  // Creating the toolkit does not run its own Init, so this must finish before the pointer is
  // handed out. Otherwise a caller could find no random source or key pair.
  std::call_once(init_flag_, [] { toolkit.Get().Init(); });
  return toolkit.Pointer();
}

void TeskQuicEncrypterIF::GetRandom(uint32_t length, std::string& out) const {
  encrypt_->GetRandom(length, out);
}

void TeskQuicEncrypterIF::GetEcdhAlgorithmName(std::string& out) const { out = kEcdhAlgorithmName; }

// The key pair belongs to the toolkit, so every instance sees the change. A public value sent to a
// peer earlier no longer fits the secret computed afterwards.
bool TeskQuicEncrypterIF::SetEcdhAlgorithm(encryption::KeyExchangeAlg algorithm) {
  return encrypt_->KE_Init(algorithm);
}

bool TeskQuicEncrypterIF::GetEcdhPublicKey(std::string& out) const {
  return encrypt_->KE_GetPubKey(out);
}

// Combines the peer's public value with the private key now in the toolkit. k128 asks for 128
// bits, which is the 16 bytes of a master key.
bool TeskQuicEncrypterIF::CalculateMasterKey(std::string_view peer_public_value,
                                             std::string& out) const {
  if (encrypt_->KE_CalculateSharedKey(peer_public_value, encryption::KeyBits::k128, out))
    return true;
  VLOG_IF(0, WITHIN_LOG_RATE())
      << "------------------KE_CalculateSharedKey fail-----------------------------\n\n";
  return false;
}

// GetAuthKey runs the same derivation, so with one master key it is the nonce alone that makes the
// two keys differ.
bool TeskQuicEncrypterIF::GetTransportKey(std::string_view master_key, std::string_view nonce,
                                          std::string& out) const {
  return DeriveConnectionKey(master_key, nonce, out);
}

bool TeskQuicEncrypterIF::GetAuthKey(std::string_view master_key, std::string_view nonce,
                                     std::string& out) const {
  return DeriveConnectionKey(master_key, nonce, out);
}

// The tag ends the signed message, so a check made with another tag gives a different HMAC.
bool TeskQuicEncrypterIF::GenerateConnectionAuthData(std::string_view auth_key, uint32_t host_id,
                                                     std::string_view nonce, uint32_t,
                                                     std::string_view message_tag,
                                                     std::string& out) const {
  return HmacSha256(auth_key, HostMessage(host_id, nonce, message_tag), out);
}

// Same layout as the connection data, with the public value in the tag's place, which binds that
// value to the host id and nonce.
bool TeskQuicEncrypterIF::GenerateKeyRotationAuthData(std::string_view auth_key, uint32_t host_id,
                                                      std::string_view nonce,
                                                      std::string_view public_value,
                                                      std::string& out) const {
  return HmacSha256(auth_key, HostMessage(host_id, nonce, public_value), out);
}

bool TeskQuicEncrypterIF::AuthDataMatches(std::string_view expected, std::string_view received) {
  // The sizes must agree before the comparison, because CRYPTO_memcmp reads the same count of
  // bytes from both sides.
  return !expected.empty() && expected.size() == received.size() &&
         CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

bool TeskQuicEncrypterIF::GenerateDeviceAuthDataForProvision(uint32_t host_id, std::string_view pin,
                                                             std::string_view device_nonce,
                                                             std::string_view device_pub_key,
                                                             std::string& out) const {
  // The PIN is the password and the device nonce the salt. The algorithm name enters without its
  // terminating zero, so a 32-byte public key makes a message of 4 + 32 + 10 = 46 bytes.
  const bool ok = ProvisionAuthData(pin, device_nonce,
                                    HostMessage(host_id, device_pub_key, kEcdhAlgorithmName), out);
  // The PIN and the result are secrets and must stay masked here; the nonce and public key may be
  // shown.
  VLOG(0) << __func__ << ", device_host_id: 0x" << key_exchange::Hex{host_id}
          << ", pin: " << kHidden << ", device_nonce: " << TeskQuicEncrypt::BinToHex(device_nonce)
          << ", device_pub_key: " << TeskQuicEncrypt::BinToHex(device_pub_key)
          << ", out_data_s: " << kHidden;
  VLOG_IF(0, !ok) << "------------------GenerateDeviceAuthDataForProvision "
                     "fail-----------------------------\n\n";
  return ok;
}

bool TeskQuicEncrypterIF::GenerateServerAuthDataForProvision(std::string_view password,
                                                             std::string_view salt,
                                                             std::string_view message,
                                                             std::string& out) const {
  // Takes the message ready-made, unlike the device variant, so the caller is responsible for its
  // layout.
  const bool ok = ProvisionAuthData(password, salt, message, out);
  VLOG_IF(0, !ok) << "------------------GenerateServerAuthDataForProvision "
                     "fail-----------------------------\n\n";
  return ok;
}

bool TeskQuicEncrypterIF::EncryptDeviceInfo(std::string_view key, std::string_view plaintext,
                                            std::string& out) const {
  // This method can be const because the constness covers the pointer, not the toolkit behind it.
  return encrypt_->EncryptData(key, plaintext, out);
}

bool TeskQuicEncrypterIF::DecryptDeviceInfo(std::string_view key, std::string_view record,
                                            std::string& out) const {
  return encrypt_->DecryptData(key, record, out);
}

bool TeskQuicEncrypterIF::EncryptUserAuthInfo(std::string_view key, std::string_view plaintext,
                                              std::string& out) const {
  return encrypt_->EncryptData(key, plaintext, out);
}

bool TeskQuicEncrypterIF::DecryptUserAuthInfo(std::string_view key, std::string_view record,
                                              std::string& out) const {
  return encrypt_->DecryptData(key, record, out);
}

std::string TeskQuicEncrypterIF::CaculatePinHashForOTAP(std::string_view key,
                                                        std::string_view data) const {
  std::string hash;
  // The 32-byte digest comes back as 64 hexadecimal characters.
  if (!TeskQuicEncrypt::HMAC_Compute(HMAC_Alg::kSha256, key, data, /*hex=*/true, &hash)) {
    VLOG(0) << "CaculatePinHashForOTAP fail!";
    return {};
  }
  VLOG(0) << "pinhash: " << kHidden;
  return hash;
}

void TeskQuicEncrypterIF::BinToHex(std::string_view bytes, std::string& out) const {
  out = TeskQuicEncrypt::BinToHex(bytes);
}

void TeskQuicEncrypterIF::HexToBin(std::string_view hex, std::string& out) const {
  // Malformed input also overwrites `out`, leaving it empty, so callers can't rely on its earlier
  // content.
  out = TeskQuicEncrypt::HexToBin(hex);
}
