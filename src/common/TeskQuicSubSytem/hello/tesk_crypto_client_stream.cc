#include "common/TeskQuicSubSytem/hello/tesk_crypto_client_stream.h"

#include "base/logging.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"

namespace net {

void TeskCryptoClientStream::CryptoConnect(const char* /*text*/,
                                           const TeskConnectionOption* options) {
  VLOG(0) << AccessPrefix(__func__) << "send CHLO";
  CryptoHandshakeMessage hello;
  DoFillInforInCHLO(hello);
  for (int number = 0; options && number < TESK_TAG_TYPE_MAX; ++number) {
    AddOption(*options, number, hello);
  }
  SendHandshakeMessage(hello);
}

void TeskCryptoClientStream::DoFillInforInCHLO(CryptoHandshakeMessage& hello) const {
  session()->config()->ToHandshakeMessage(&hello);
  hello.set_tag(kCHLO);
}

void TeskCryptoClientStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  ParseOptions(message);
  if (message.tag() == kREJ) return OnRejection(message);
  if (message.tag() != kSHLO) return CloseConnection(QUIC_HANDSHAKE_FAILED);
  VLOG(0) << AccessPrefix(__func__) << "receive SHLO";
  QuicCryptoStream::OnHandshakeMessage(message);
  FinishHandshake(/*accepted=*/true);
}

void TeskCryptoClientStream::OnRejection(const CryptoHandshakeMessage& message) {
  TeskConnectionOption& options = received_options();
  const uint32_t cause =
      options.IsSetting(TESK_TAG_ERR_TYPE) ? options.GetUint32(TESK_TAG_ERR_TYPE) : kQcNoError;
  LOG(ERROR) << AccessPrefix("OnHandshakeMessage")
             << "handshake failed, receive SHLO rejection, reason:" << cause;
  switch (cause) {
    case kQcAuthenticationFailed:
    case kQcKeyExchangeRequired:
      // The handshake stays open for a hello under new keys.
      return session()->connection()->OnKeyExchangeTrigger(kTriggerHelloRejected);
    case kQcHostProhibited:
      return CloseConnection(QUIC_CRYPTO_HANDSHAKE_STATELESS_REJECT);
    default:
      QuicCryptoStream::OnHandshakeMessage(message);
      FinishHandshake(/*accepted=*/false);
      CloseConnection(QUIC_HANDSHAKE_FAILED);
  }
}

}  // namespace net
