#pragma once

#include "common/TeskQuicSubSytem/hello/tesk_crypto_stream.h"

namespace net {

// Sends a client's hello and turns the answer into the session's handshake result.
class TeskCryptoClientStream : public TeskCryptoStream {
 public:
  TeskCryptoClientStream(TeskQuicSession* session, QuicCryptoConfig* /*crypto_config*/)
      : TeskCryptoStream(session) {}

  // Sends a hello with `options`, which stay the caller's. `text` is not used.
  virtual void CryptoConnect(const char* text, const TeskConnectionOption* options);

  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;

 private:
  void DoFillInforInCHLO(CryptoHandshakeMessage& hello) const;
  void OnRejection(const CryptoHandshakeMessage& message);
};

}  // namespace net
