/*
 * Declares the encrypter for unprotected packets, whose size arithmetic rests on one prefix
 * length. The key and nonce prefix are empty, and setting anything else is refused.
 */
#pragma once

#include "net/quic/crypto/quic_encrypter.h"

namespace net {

// Sends the payload in the clear behind a 12-byte prefix that holds the packet number. Stateless.
class NullEncrypter : public QuicEncrypter {
 public:
  static constexpr size_t GetHashLength() { return 12; }

  bool SetKey(base::StringPiece key) override { return key.empty(); }
  bool SetNoncePrefix(base::StringPiece nonce_prefix) override { return nonce_prefix.empty(); }
  bool EncryptPacket(QuicPacketNumber packet_number, base::StringPiece associated_data,
                     base::StringPiece plaintext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  size_t GetKeySize() const override { return 0; }
  size_t GetNoncePrefixSize() const override { return 0; }
  // Gives 1188 for a ciphertext size of 1200. The size must be at least 12, since the unsigned
  // subtraction would wrap below that.
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override {
    return ciphertext_size - GetHashLength();
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override {
    return plaintext_size + GetHashLength();
  }
  base::StringPiece GetKey() const override { return {}; }
  base::StringPiece GetNoncePrefix() const override { return {}; }
};

}  // namespace net
