#pragma once

#include "net/quic/crypto/aead_context.h"
#include "net/quic/crypto/quic_decrypter.h"

namespace encryption {

// Opens what AeadBaseEncrypterTesk sealed. With SM4 the tag is verified before any output is
// written. Owned by a framer or a key exchange; one thread at a time.
class AeadBaseDecrypterTesk : public net::QuicDecrypter {
 public:
  AeadBaseDecrypterTesk(AEAD_Alg algorithm, size_t key_size, size_t auth_tag_size,
                        size_t nonce_prefix_size);

  bool SetKey(base::StringPiece key) override;
  bool SetNoncePrefix(base::StringPiece nonce_prefix) override {
    return context_.StoreNoncePrefix(nonce_prefix);
  }
  bool DecryptPacket(net::QuicPacketNumber packet_number, const base::StringPiece& associated_data,
                     const base::StringPiece& ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  base::StringPiece GetKey() const override { return context_.key(); }
  base::StringPiece GetNoncePrefix() const override { return context_.nonce_prefix(); }
  // The HMAC covers the header and the ciphertext only.
  bool TagLeavesOutPacketNumber() const override { return context_.uses_hmac(); }

 protected:
  // Both algorithms report the same cipher.
  static constexpr char kCipherName[] = "ECDHE-RSA-AES128-GCM-SHA256";
  static constexpr uint32_t kCipherId = 0x0300C02F;

 private:
  bool VerifyHmac(base::StringPiece associated_data, base::StringPiece body, base::StringPiece tag);
  bool StartCipher(net::QuicPacketNumber packet_number, base::StringPiece associated_data);
  // With GCM this is where a wrong tag shows.
  bool FinishCipher(base::StringPiece tag);

  AeadContext context_;
};

class Aes128Gcm12DecrypterTesk : public AeadBaseDecrypterTesk {
 public:
  Aes128Gcm12DecrypterTesk()
      : AeadBaseDecrypterTesk(AEAD_AES_128_GCM_12, kAeadKeySize, kAeadTagSize,
                              kAeadNoncePrefixSize) {}

  const char* cipher_name() const override { return kCipherName; }
  uint32_t cipher_id() const override { return kCipherId; }
};

class SM4128Gcm12DecrypterTesk : public AeadBaseDecrypterTesk {
 public:
  SM4128Gcm12DecrypterTesk()
      : AeadBaseDecrypterTesk(AEAD_SM4_128_GCM_12, kAeadKeySize, kAeadTagSize,
                              kAeadNoncePrefixSize) {}

  const char* cipher_name() const override { return kCipherName; }
  uint32_t cipher_id() const override { return kCipherId; }
};

}  // namespace encryption
