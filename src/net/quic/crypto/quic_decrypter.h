#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/strings/stringpiece.h"
#include "net/quic/quic_protocol.h"

namespace net {

// Checks and opens incoming packet payloads. Owned by the framer that uses it; one thread at a
// time.
class QuicDecrypter {
 public:
  virtual ~QuicDecrypter() = default;

  // `algorithm` is kAESG, kCC12, kSM4G or kNULN; any other tag is a fatal error.
  static std::unique_ptr<QuicDecrypter> Create(QuicTag algorithm);

  // Both refuse a wrong length and then keep the previous value.
  virtual bool SetKey(base::StringPiece key) = 0;
  virtual bool SetNoncePrefix(base::StringPiece nonce_prefix) = 0;

  // After a false result `output` may hold unauthenticated bytes, which must not be used.
  virtual bool DecryptPacket(QuicPacketNumber packet_number,
                             const base::StringPiece& associated_data,
                             const base::StringPiece& ciphertext, char* output,
                             size_t* output_length, size_t max_output_length) = 0;

  virtual const char* cipher_name() const = 0;
  virtual uint32_t cipher_id() const = 0;
  virtual base::StringPiece GetKey() const = 0;
  virtual base::StringPiece GetNoncePrefix() const = 0;

  // Whether the tag leaves out the packet number, from which the nonce is made. A copy of such a
  // packet, read as another number, then passes the tag and opens to garbage.
  virtual bool TagLeavesOutPacketNumber() const { return false; }
};

}  // namespace net
