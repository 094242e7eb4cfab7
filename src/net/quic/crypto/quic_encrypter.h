#pragma once

#include <cstddef>
#include <memory>

#include "base/strings/stringpiece.h"
#include "net/quic/quic_protocol.h"

namespace net {

// Protects outgoing packet payloads. Owned by the framer that uses it; one thread at a time.
class QuicEncrypter {
 public:
  virtual ~QuicEncrypter() = default;

  // `algorithm` is kAESG, kCC12, kSM4G or kNULN; any other tag is a fatal error.
  static std::unique_ptr<QuicEncrypter> Create(QuicTag algorithm);

  // Both refuse a wrong length and then keep the previous value.
  virtual bool SetKey(base::StringPiece key) = 0;
  virtual bool SetNoncePrefix(base::StringPiece nonce_prefix) = 0;

  // `associated_data` is authenticated but not copied. `output` may be the plaintext's own
  // storage; no other overlap is allowed.
  virtual bool EncryptPacket(QuicPacketNumber packet_number, base::StringPiece associated_data,
                             base::StringPiece plaintext, char* output, size_t* output_length,
                             size_t max_output_length) = 0;

  virtual size_t GetKeySize() const = 0;
  virtual size_t GetNoncePrefixSize() const = 0;
  virtual size_t GetMaxPlaintextSize(size_t ciphertext_size) const = 0;
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  virtual base::StringPiece GetKey() const = 0;
  virtual base::StringPiece GetNoncePrefix() const = 0;

  // Whether the tag leaves out the packet number, from which the nonce is made: the peer can then
  // tell a copy of a packet only by its number, which must not be cut short.
  virtual bool TagLeavesOutPacketNumber() const { return false; }
};

}  // namespace net
