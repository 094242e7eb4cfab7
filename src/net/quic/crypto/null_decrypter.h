#pragma once

#include "net/quic/crypto/quic_decrypter.h"

namespace net {

class QuicDataReader;
class uint128;

// Opens what NullEncrypter wrote. Only the packet number is checked, not the header. Stateless.
class NullDecrypter : public QuicDecrypter {
 public:
  bool SetKey(base::StringPiece key) override { return key.empty(); }
  bool SetNoncePrefix(base::StringPiece nonce_prefix) override { return nonce_prefix.empty(); }
  bool DecryptPacket(QuicPacketNumber packet_number, const base::StringPiece& associated_data,
                     const base::StringPiece& ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  const char* cipher_name() const override { return "NULL"; }
  uint32_t cipher_id() const override { return 0; }
  base::StringPiece GetKey() const override { return {}; }
  base::StringPiece GetNoncePrefix() const override { return {}; }

  // Reads the 12-byte prefix.
  static bool ReadHash(QuicDataReader* reader, uint128* hash);

  // The low 96 bits of the FNV-1a hash of both pieces. Packets are not checked against it.
  static uint128 ComputeHash(base::StringPiece data1, base::StringPiece data2);
};

}  // namespace net
