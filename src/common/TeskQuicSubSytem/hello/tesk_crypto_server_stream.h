#pragma once

#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/hello/tesk_crypto_stream.h"

namespace net {

// Announces a client's hello to the session and sends the answer that the connection decides on.
class TeskCryptoServerStream : public TeskCryptoStream {
 public:
  TeskCryptoServerStream(TeskQuicSession* session, QuicCryptoConfig* /*crypto_config*/)
      : TeskCryptoStream(session) {}

  // Answers from the received option set, into which the caller has put its own values. Accepting,
  // with kQcNoError, also raises OnHandshakeResult before it returns.
  void sendCHLOResponse(QC_ERROR_TYPE error);

  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;
};

}  // namespace net
