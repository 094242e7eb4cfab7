#pragma once

#include <openssl/ec.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "net/quic/crypto/openssl_ptr.h"

namespace encryption {

// A key pair on a named curve and its ECDH agreement. Owned by the cryptographic toolkit; after
// ecdh_Init any thread may use it.
class OpenSSL_ECDH {
 public:
  // `nid` is OpenSSL's curve identifier. A failure keeps the earlier key pair.
  bool ecdh_Init(int nid);
  // Public keys are compressed points.
  bool ecdh_GetPubKey(std::string& out) const;
  // Gives the X coordinate of the shared point. Fatal before ecdh_Init has succeeded.
  bool ecdh_CalculateSharedKey(std::string_view peer_pub, std::string& out) const;

 private:
  crypto::OpenSslPtr<EC_KEY, EC_KEY_free> key_;
  std::string my_pub_;
  int32_t shared_key_len_ = 0;
};

}  // namespace encryption
