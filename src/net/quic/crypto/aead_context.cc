/*
 * Keeps the key, the nonce prefix and the library contexts that sealing and opening both work
 * with, and builds the IV and the HMAC from them. Stored bytes and keyed contexts are separate
 * state: after StoreKey the owner must key the cipher itself and call KeyHmac, or the contexts go
 * on with the former key. An HMAC context exists only for the algorithm that uses one.
 */
#include "net/quic/crypto/aead_context.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/byte_io.h"
#include "base/logging.h"

namespace encryption {
namespace {

int HmacFailed(const char* text) {
  LOG(INFO) << "tesk_hmac , " << text;
  return 0;
}

}  // namespace

const char* getAeadAlgName(AEAD_Alg algorithm) {
  switch (algorithm) {
    case AEAD_SM4_128_GCM_12:
      return "AEAD_SM4_128_GCM_12";
    case AEAD_AES_128_GCM_12:
      return "AEAD_AES_128_GCM_12";
  }
  return "error";
}

int tesk_hmac(HMAC_CTX* context, const void* data1, size_t length1, const void* data2,
              size_t length2, uint8_t* out) {
  // Null key and digest restart the context with those that KeyHmac gave it, so KeyHmac must have
  // succeeded before.
  if (!HMAC_Init_ex(context, nullptr, 0, nullptr, nullptr)) {
    return HmacFailed("HMAC_Init_ex failed.");
  }
  // Two updates hash the pieces as if they were adjacent, without copying them into one buffer.
  if (!HMAC_Update(context, static_cast<const uint8_t*>(data1), length1)) {
    return HmacFailed("HMAC_Update failed.");
  }
  if (!HMAC_Update(context, static_cast<const uint8_t*>(data2), length2)) {
    return HmacFailed("HMAC_Update failed");
  }
  if (!HMAC_Final(context, out, nullptr)) return HmacFailed("HMAC_Final failed");
  return 1;
}

void AeadContext::Free::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
void AeadContext::Free::operator()(HMAC_CTX* context) const { HMAC_CTX_free(context); }

// The initializer of `hmac_` calls uses_hmac(), which reads `algorithm_`. This relies on
// `algorithm_` being declared, and so initialized, first.
AeadContext::AeadContext(AEAD_Alg algorithm, size_t key_size, size_t auth_tag_size,
                         size_t nonce_prefix_size)
    : algorithm_(algorithm),
      cipher_(EVP_CIPHER_CTX_new()),
      hmac_(uses_hmac() ? HMAC_CTX_new() : nullptr),
      key_size_(key_size),
      auth_tag_size_(auth_tag_size),
      nonce_prefix_size_(nonce_prefix_size) {
  CHECK(key_size <= key_.size());
  CHECK(auth_tag_size <= kSm3DigestSize);
  const size_t nonce_size = this->nonce_size();
  // The nonce must fit the 16-byte IV. With an eight-byte packet number this limits the prefix to
  // 8 bytes, which is also the capacity of `nonce_prefix_`.
  CHECK(16 >= nonce_size);
}

// An ordinary memset just before destruction could be optimized away; OPENSSL_cleanse is not.
AeadContext::~AeadContext() { OPENSSL_cleanse(key_.data(), key_.size()); }

const EVP_CIPHER* AeadContext::cipher_type() const {
  return uses_hmac() ? EVP_sm4_ctr() : EVP_aes_128_gcm();
}

bool AeadContext::StoreKey(base::StringPiece key) {
  if (key.size() != key_size_) return false;
  key.copy(key_.data(), key.size());
  return true;
}

bool AeadContext::StoreNoncePrefix(base::StringPiece prefix) {
  if (prefix.size() != nonce_prefix_size_) return false;
  prefix.copy(nonce_prefix_.data(), prefix.size());
  return true;
}

bool AeadContext::KeyHmac() {
  return !uses_hmac() ||
         HMAC_Init_ex(hmac(), key_.data(), static_cast<int>(key_size_), EVP_sm3(), nullptr) == 1;
}

bool AeadContext::SetGcmIvLength() {
  return uses_hmac() || EVP_CIPHER_CTX_ctrl(cipher(), EVP_CTRL_GCM_SET_IVLEN,
                                            static_cast<int>(nonce_size()), nullptr) == 1;
}

// With a 4-byte prefix, packet number 5 gives the prefix, then 05 and seven zero bytes, then four
// more zero bytes. SM4-CTR counts its blocks upward in those last four, so packets with different
// numbers get different counter blocks.
AeadContext::Iv AeadContext::MakeIv(net::QuicPacketNumber packet_number) const {
  Iv iv{};
  base::LittleEndianWriter(iv)
      .WriteBytes(base::AsBytes(nonce_prefix()))
      .Write<uint64_t>(packet_number);
  return iv;
}

}  // namespace encryption
