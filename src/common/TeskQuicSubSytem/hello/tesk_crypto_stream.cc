#include "common/TeskQuicSubSytem/hello/tesk_crypto_stream.h"

#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"

namespace net {

TeskCryptoStream::TeskCryptoStream(TeskQuicSession* session)
    : QuicCryptoStream(session), session_(session) {}

TeskCryptoStream::~TeskCryptoStream() = default;

TeskConnectionOption& TeskCryptoStream::received_options() {
  if (!received_options_) received_options_ = std::make_unique<TeskConnectionOption>();
  return *received_options_;
}

void TeskCryptoStream::ParseOptions(const CryptoHandshakeMessage& message) {
  TeskConnectionOption& options = received_options();
  options = TeskConnectionOption();
  for (int number = 0; number < TESK_TAG_TYPE_MAX; ++number) {
    base::StringPiece value;
    if (!message.GetStringPiece(kConnectionOptionTagBase + number, &value)) continue;
    options.Set(static_cast<TESK_TAG_TYPE>(number), std::make_unique<std::string>(value));
  }
}

void TeskCryptoStream::AddOption(const TeskConnectionOption& options, int number,
                                 CryptoHandshakeMessage& message) {
  if (const auto text = options.WireText(static_cast<TESK_TAG_TYPE>(number))) {
    message.SetStringPiece(kConnectionOptionTagBase + number, *text);
  }
}

void TeskCryptoStream::FinishHandshake(bool accepted) {
  SetHandshakeConfirmed(accepted);
  session_->OnCryptoHandshakeEvent(accepted ? QuicSession::HANDSHAKE_CONFIRMED
                                            : TeskQuicSession::kHandshakeRejected);
  session_->connection()->OnHandshakeComplete();
}

std::string TeskCryptoStream::AccessPrefix(const char* operation) const {
  const QuicConnection* const connection = session_->connection();
  return "[ACCESS: " + connection->self_address().ToString() + "->" +
         connection->peer_address().ToString() + "] " + LogPrefix(operation);
}

}  // namespace net
