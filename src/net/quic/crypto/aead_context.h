#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/strings/stringpiece.h"
#include "net/quic/quic_types.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;
struct hmac_ctx_st;

namespace encryption {

enum AEAD_Alg : int32_t {
  // Despite the name this is SM4-CTR with an HMAC-SM3 tag, both under the same key. The tag covers
  // the associated data and the ciphertext, but not the nonce.
  AEAD_SM4_128_GCM_12 = 0,
  AEAD_AES_128_GCM_12 = 1,
};

const char* getAeadAlgName(AEAD_Alg algorithm);

inline constexpr size_t kAeadKeySize = 16;
inline constexpr size_t kAeadTagSize = 12;
inline constexpr size_t kAeadNoncePrefixSize = 4;
inline constexpr size_t kSm3DigestSize = 32;

// Restarts the keyed context and writes the kSm3DigestSize-byte HMAC of both pieces to `out`.
// Returns 1, or 0 on a failure.
int tesk_hmac(hmac_ctx_st* context, const void* data1, size_t length1, const void* data2,
              size_t length2, uint8_t* out);

// The key material and library contexts of one AEAD encrypter or decrypter, which holds it. The
// contexts are made and keyed once; a packet only sets the IV and restarts the HMAC.
class AeadContext {
 public:
  // The nonce followed by zeros: all of it is SM4's counter block, and GCM reads only the nonce.
  using Iv = std::array<uint8_t, 16>;

  AeadContext(AEAD_Alg algorithm, size_t key_size, size_t auth_tag_size, size_t nonce_prefix_size);
  ~AeadContext();

  bool uses_hmac() const { return algorithm_ == AEAD_SM4_128_GCM_12; }
  const char* algorithm_name() const { return getAeadAlgName(algorithm_); }
  size_t auth_tag_size() const { return auth_tag_size_; }
  size_t nonce_size() const { return nonce_prefix_size_ + sizeof(net::QuicPacketNumber); }
  base::StringPiece key() const { return {key_.data(), key_size_}; }
  base::StringPiece nonce_prefix() const { return {nonce_prefix_.data(), nonce_prefix_size_}; }
  const uint8_t* key_bytes() const { return reinterpret_cast<const uint8_t*>(key_.data()); }

  const evp_cipher_st* cipher_type() const;
  evp_cipher_ctx_st* cipher() { return cipher_.get(); }
  hmac_ctx_st* hmac() { return hmac_.get(); }

  // False for a wrong length. Storing a key does not yet key the contexts.
  bool StoreKey(base::StringPiece key);
  bool StoreNoncePrefix(base::StringPiece prefix);

  // Each succeeds without doing anything for the algorithm that does not need it.
  bool KeyHmac();
  bool SetGcmIvLength();

  Iv MakeIv(net::QuicPacketNumber packet_number) const;

 private:
  struct Free {
    void operator()(evp_cipher_ctx_st* context) const;
    void operator()(hmac_ctx_st* context) const;
  };

  const AEAD_Alg algorithm_;
  std::unique_ptr<evp_cipher_ctx_st, Free> cipher_;
  std::unique_ptr<hmac_ctx_st, Free> hmac_;
  const size_t key_size_;
  const size_t auth_tag_size_;
  const size_t nonce_prefix_size_;
  std::array<char, 32> key_{};
  std::array<char, 8> nonce_prefix_{};
};

}  // namespace encryption
