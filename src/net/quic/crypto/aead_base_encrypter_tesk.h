#pragma once

#include <string>

#include "net/quic/crypto/aead_context.h"
#include "net/quic/crypto/quic_encrypter.h"

namespace encryption {

// Seals a payload as its ciphertext followed by a tag. The nonce is the prefix followed by the
// packet number. Owned by a framer or a key exchange; one thread at a time.
class AeadBaseEncrypterTesk : public net::QuicEncrypter {
 public:
  AeadBaseEncrypterTesk(AEAD_Alg algorithm, size_t key_size, size_t auth_tag_size,
                        size_t nonce_prefix_size);

  bool SetKey(base::StringPiece key) override;
  bool SetNoncePrefix(base::StringPiece nonce_prefix) override;
  bool EncryptPacket(net::QuicPacketNumber packet_number, base::StringPiece associated_data,
                     base::StringPiece plaintext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  size_t GetKeySize() const override { return context_.key().size(); }
  size_t GetNoncePrefixSize() const override { return context_.nonce_prefix().size(); }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override {
    return ciphertext_size - context_.auth_tag_size();
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override {
    return plaintext_size + context_.auth_tag_size();
  }
  base::StringPiece GetKey() const override { return context_.key(); }
  base::StringPiece GetNoncePrefix() const override { return context_.nonce_prefix(); }
  // The HMAC covers the header and the ciphertext only.
  bool TagLeavesOutPacketNumber() const override { return context_.uses_hmac(); }

  // Describes the oldest error in this thread's queue of library errors, and clears the queue.
  static bool GetOpensslError(std::string& text);

 private:
  bool RunCipher(net::QuicPacketNumber packet_number, base::StringPiece associated_data,
                 base::StringPiece plaintext, uint8_t* output);
  // Writes the tag behind the ciphertext.
  bool AppendTag(base::StringPiece associated_data, uint8_t* ciphertext, size_t length);

  AeadContext context_;
};

class Aes128Gcm12EncrypterTesk : public AeadBaseEncrypterTesk {
 public:
  Aes128Gcm12EncrypterTesk()
      : AeadBaseEncrypterTesk(AEAD_AES_128_GCM_12, kAeadKeySize, kAeadTagSize,
                              kAeadNoncePrefixSize) {}
};

class SM4128Gcm12EncrypterTesk : public AeadBaseEncrypterTesk {
 public:
  SM4128Gcm12EncrypterTesk()
      : AeadBaseEncrypterTesk(AEAD_SM4_128_GCM_12, kAeadKeySize, kAeadTagSize,
                              kAeadNoncePrefixSize) {}
};

}  // namespace encryption
