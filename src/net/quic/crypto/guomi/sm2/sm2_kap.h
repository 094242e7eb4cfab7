#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/quic/crypto/guomi/sm2/sm2_kap_context.h"

namespace encryption {

// One party of an SM2 key agreement on the standard's example curve. Call Init, GetPub_R and
// CalculateSharedKey in that order. Owned by the cryptographic toolkit; one thread at a time.
class SM2_kap {
 public:
  SM2_kap();
  ~SM2_kap();

  // Makes a fresh key pair. The first argument has no effect.
  bool SM2_kap_Init(int, bool is_initiator);
  // The compressed public key.
  bool SM2_kap_GetPubKey(std::string* out) const;
  // Starts an exchange with the owner of `peer_public_key` and gives the point to send to it.
  bool SM2_kap_GetPub_R(const std::string& peer_public_key, std::string* out_R);
  // The checksum is for the peer, to give to SM2_KAP_final_check with its context().
  bool SM2_kap_CalculateSharedKey(const std::string& peer_R, std::string* out_shared_key,
                                  std::string* out_checksum);

  const SM2_KAP_CTX* context() const { return context_.get(); }

  // A curve from hexadecimal parameters: over a binary field for `type` 0, else a prime field.
  // Null on failure.
  static EcGroup new_ec_group(int type, const char* p, const char* a, const char* b, const char* x,
                              const char* y, const char* n, const char* h);

 private:
  std::unique_ptr<SM2_KAP_CTX> context_;
  EcGroup group_;
  EcKey key_;
  std::string my_pub_;
  uint32_t shared_key_len_ = 0;
  bool is_initiator_ = false;
};

}  // namespace encryption
