#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/TeskQuicSubSytem/keys/encryption_algorithms.h"
#include "common/TeskQuicSubSytem/keys/openssl_ecdh.h"
#include "net/quic/crypto/guomi/sm2/sm2_kap.h"

namespace net {
class Curve25519KeyExchange;
class QuicDecrypter;
class QuicEncrypter;
class QuicRandom;
}  // namespace net

namespace encryption {

// The cryptographic primitives behind TeskQuicEncrypterIF, which holds the process's one instance.
// After Init any thread may use it, except that KE_Init needs it to itself.
class TeskQuicEncrypt {
 public:
  TeskQuicEncrypt();
  ~TeskQuicEncrypt();

  // Takes the system's random source and makes the Curve25519 key pair.
  void Init();

  bool KE_Init(KeyExchangeAlg algorithm);
  bool KE_GetPubKey(std::string& out) const;
  bool KE_CalculateSharedKey(std::string_view peer_public_value, KeyBits bits,
                             std::string& out) const;

  static bool HMAC_Compute(HMAC_Alg algorithm, std::string_view key, std::string_view data,
                           bool hex, std::string* out);
  // Derives at most 64 bytes.
  static bool PBKDF2_HMAC_SHA256(std::string_view password, std::string_view salt, int iterations,
                                 uint32_t key_length, std::string& out);

  // From 1 to 128 bytes.
  bool GetRandom(uint32_t length, std::string& out) const;
  uint64_t GetRandomUint64() const;

  // AES-128-GCM. A record is a random 8-byte number, the ciphertext and a 12-byte tag. Up to 2028
  // bytes encrypt, but only 1452 decrypt.
  bool EncryptData(std::string_view key, std::string_view plaintext, std::string& out);
  bool DecryptData(std::string_view key, std::string_view record, std::string& out);

  static std::string BinToHex(std::string_view bytes);
  // Empty unless `hex` is whole pairs of hexadecimal digits.
  static std::string HexToBin(std::string_view hex);

 private:
  bool ComputeSharedSecret(std::string_view peer_public_value, std::string& out) const;

  KeyExchangeAlg algorithm_{};
  net::QuicRandom* random_ = nullptr;
  std::unique_ptr<net::Curve25519KeyExchange> curve25519_;
  OpenSSL_ECDH ecdh_;
  SM2_kap sm2_;

  // Every call gives the data crypters a new key.
  std::mutex data_cipher_mutex_;
  const std::unique_ptr<net::QuicEncrypter> data_encrypter_;
  const std::unique_ptr<net::QuicDecrypter> data_decrypter_;
};

}  // namespace encryption
