#include "common/TeskQuicSubSytem/hello/tesk_crypto_server_stream.h"

#include "base/logging.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"

namespace net {
namespace {

// An answer carries these, and the whole range of the version and feature options.
constexpr TESK_TAG_TYPE kAnsweredOptions[] = {
    TESK_CONNECTION_ACTIVE_REQ, TESK_CONNECTION_RESUME_REQ, TESK_TAG_SELF_HOST_ID,
    TESK_TAG_HOST_ID,           TESK_TAG_ERR_TYPE,          TESK_TAG_AUTH_DATA,
    TESK_TAG_L2_LARGE_WINDOW,   TESK_TAG_L1_BYPASS,         TESK_TAG_CHLO_MAGIC,
    TESK_TAG_RESERVE_BITS};
constexpr int kLastFeatureOption = 66;

}  // namespace

void TeskCryptoServerStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  VLOG(1) << LogPrefix(__func__);
  ParseOptions(message);
  if (message.tag() != kCHLO) {
    LOG(ERROR) << AccessPrefix(__func__)
               << "handshake failed, not receive CHLO, msg_tag:" << message.tag();
    return CloseConnection(QUIC_HANDSHAKE_FAILED);
  }
  VLOG(0) << AccessPrefix(__func__) << "receive CHLO";
  session()->OnEvtCHLOMessageIn();
}

void TeskCryptoServerStream::sendCHLOResponse(QC_ERROR_TYPE error) {
  VLOG(1) << LogPrefix(__func__) << "err is " << error;
  const bool accepted = error == kQcNoError;
  TeskConnectionOption& options = received_options();
  if (!accepted) options.Set(TESK_TAG_ERR_TYPE, uint32_t{error});

  CryptoHandshakeMessage answer;
  answer.set_tag(accepted ? kSHLO : kREJ);
  for (const TESK_TAG_TYPE number : kAnsweredOptions) AddOption(options, number, answer);
  for (int number = TESK_TAG_VERSION; number <= kLastFeatureOption; ++number) {
    AddOption(options, number, answer);
  }
  VLOG(0) << AccessPrefix(__func__) << "send CHLO response, error code:" << error;
  SendHandshakeMessage(answer);
  // A failed write closes the connection, and that is no success to report.
  if (accepted && session()->connection()->connected()) FinishHandshake(/*accepted=*/true);
}

}  // namespace net
