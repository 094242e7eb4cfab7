#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/TeskQuicSubSytem/keys/encryption_algorithms.h"

namespace encryption {
class TeskQuicEncrypt;
}

// The way to the process's one cryptographic toolkit and its one key pair. All instances are
// equivalent and cost nothing: make one where it is needed, on any thread.
//
// Inputs and outputs are raw bytes unless they say otherwise. A host id enters a message as four
// bytes, least significant first.
class TeskQuicEncrypterIF {
 public:
  TeskQuicEncrypterIF();

  // A length outside 1 to 128 leaves `out` as it was.
  void GetRandom(uint32_t length, std::string& out) const;

  // "Curve25519", whatever algorithm is set.
  void GetEcdhAlgorithmName(std::string& out) const;
  // Replaces the key pair of the whole process, while no other thread may use the toolkit.
  bool SetEcdhAlgorithm(encryption::KeyExchangeAlg algorithm);
  bool GetEcdhPublicKey(std::string& out) const;

  // The first 16 bytes of the secret shared with the peer, and the keys derived from them.
  bool CalculateMasterKey(std::string_view peer_public_value, std::string& out) const;
  bool GetTransportKey(std::string_view master_key, std::string_view nonce, std::string& out) const;
  bool GetAuthKey(std::string_view master_key, std::string_view nonce, std::string& out) const;

  // The unnamed number takes no part.
  bool GenerateConnectionAuthData(std::string_view auth_key, uint32_t host_id,
                                  std::string_view nonce, uint32_t, std::string_view message_tag,
                                  std::string& out) const;
  bool GenerateKeyRotationAuthData(std::string_view auth_key, uint32_t host_id,
                                   std::string_view nonce, std::string_view public_value,
                                   std::string& out) const;
  // Compares in constant time. Nothing matches the empty output of a failed computation.
  static bool AuthDataMatches(std::string_view expected, std::string_view received);

  bool GenerateDeviceAuthDataForProvision(uint32_t host_id, std::string_view pin,
                                          std::string_view device_nonce,
                                          std::string_view device_pub_key, std::string& out) const;
  bool GenerateServerAuthDataForProvision(std::string_view password, std::string_view salt,
                                          std::string_view message, std::string& out) const;

  bool EncryptDeviceInfo(std::string_view key, std::string_view plaintext, std::string& out) const;
  bool DecryptDeviceInfo(std::string_view key, std::string_view record, std::string& out) const;
  bool EncryptUserAuthInfo(std::string_view key, std::string_view plaintext,
                           std::string& out) const;
  bool DecryptUserAuthInfo(std::string_view key, std::string_view record, std::string& out) const;

  // Hexadecimal text; empty on failure.
  std::string CaculatePinHashForOTAP(std::string_view key, std::string_view data) const;

  // Lower case.
  void BinToHex(std::string_view bytes, std::string& out) const;
  // Gives nothing unless `hex` is whole pairs of hexadecimal digits.
  void HexToBin(std::string_view hex, std::string& out) const;

 private:
  // Sets the toolkit up on the first call; callers on other threads wait for that.
  static encryption::TeskQuicEncrypt* Init();

  encryption::TeskQuicEncrypt* const encrypt_;
};
