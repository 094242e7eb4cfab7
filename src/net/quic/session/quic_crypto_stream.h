#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/strings/stringpiece.h"
#include "net/quic/crypto/crypto_framer.h"
#include "net/quic/crypto/crypto_handshake.h"
#include "net/quic/session/reliable_quic_stream.h"

namespace net {

// Stream 1, on which each handshake message travels behind a 2-byte length. A subclass decides
// what the messages mean and sets the two flags. Owned by the session's subclass, on the
// connection's thread; it outlives the connection's close and is exempt from its flow control.
class QuicCryptoStream : public ReliableQuicStream, public CryptoFramerVisitorInterface {
 public:
  explicit QuicCryptoStream(QuicSession* session);
  ~QuicCryptoStream() override;

  void OnDataAvailable() override;
  QuicPriority EffectivePriority() const override;

  void OnError(CryptoFramer* framer) override;
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;

  // A peer takes messages of at most 1497 bytes.
  void SendHandshakeMessage(const CryptoHandshakeMessage& message,
                            QuicAckNotifier::DelegateInterface* delegate = nullptr);

  // The handshake agrees no secret, so nothing is exported: this only tells whether it is complete.
  bool ExportKeyingMaterial(base::StringPiece label, base::StringPiece context,
                            size_t result_length, std::string* result) const;

  bool encryption_established() const { return encryption_established_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  const QuicCryptoNegotiatedParameters& crypto_negotiated_params() const {
    return crypto_negotiated_params_;
  }

 protected:
  // The handshake is over: accepted when the peer proved its key, which lets the session share the
  // process's total on buffered frames.
  void SetHandshakeConfirmed(bool accepted);

  bool encryption_established_ = false;
  bool handshake_confirmed_ = false;

 private:
  static constexpr size_t kLengthPrefixSize = 2;
  // It never fills up: a message with its length has at most one byte less.
  static constexpr size_t kReceiveBufferSize = 1500;

  // What the buffer lacks of the length or, once that is there, of the message.
  size_t BytesMissing() const;
  void DeliverBufferedMessage();

  QuicCryptoNegotiatedParameters crypto_negotiated_params_;
  CryptoFramer crypto_framer_;
  std::array<char, kReceiveBufferSize> receive_buffer_;
  uint32_t recv_data_len_ = 0;
};

}  // namespace net
