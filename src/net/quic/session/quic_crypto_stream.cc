/*
 * Frames handshake messages on the crypto stream in both directions. Outgoing ones are serialized
 * behind their length and written as stream data. Incoming bytes gather in receive_buffer_ until
 * BytesMissing reports zero, then go to the framer, which answers through OnHandshakeMessage or
 * OnError. The buffer holds one message at a time, and recv_data_len_ counts what has arrived of
 * it, prefix included.
 */
#include "net/quic/session/quic_crypto_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/byte_io.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_utils.h"
#include "net/quic/session/quic_session.h"

namespace net {

QuicCryptoStream::QuicCryptoStream(QuicSession* session)
    : ReliableQuicStream(kCryptoStreamId, session) {
  crypto_framer_.set_visitor(this);
  DisableConnectionFlowControlForThisStream();
}

QuicCryptoStream::~QuicCryptoStream() = default;

QuicPriority QuicCryptoStream::EffectivePriority() const { return QuicUtils::HighestPriority(); }

void QuicCryptoStream::SendHandshakeMessage(const CryptoHandshakeMessage& message,
                                            QuicAckNotifier::DelegateInterface* delegate) {
  VLOG(1) << LogPrefix(__func__) << "Sending " << message.DebugString();
  session()->OnCryptoHandshakeMessageSent(message);
  const QuicData* serialized = message.GetSerialized();
  if (!serialized) return CloseConnection(QUIC_CRYPTO_TOO_MANY_ENTRIES);

  std::array<uint8_t, kLengthPrefixSize> length;
  // A length of 300 goes out as the bytes 2C 01, low byte first, as BytesMissing reads it.
  base::LittleEndianWriter(length).Write<uint16_t>(serialized->length());
  std::string framed(base::AsChars(length));
  framed += serialized->AsStringPiece();
  WriteOrBufferData(framed, /*fin=*/false, delegate);
}

// The buffer takes no byte beyond the current message; the next one waits in the sequencer.
void QuicCryptoStream::OnDataAvailable() {
  VLOG(1) << LogPrefix(__func__) << "readable=" << sequencer()->NumBytesCanRead();
  iovec region;
  while (session()->connection()->connected() && sequencer()->GetReadableRegions(&region, 1) == 1) {
    const size_t count = std::min(region.iov_len, BytesMissing());
    if (recv_data_len_ + count >= kReceiveBufferSize) {
      // The message can never be completed, and the connection's time-outs will end it.
      LOG_IF(ERROR, WITHIN_LOG_RATE()) << "Check failed: iov.iov_len + recv_data_len_ < 1500. ";
      return;
    }
    std::memcpy(receive_buffer_.data() + recv_data_len_, region.iov_base, count);
    recv_data_len_ += count;
    sequencer()->MarkConsumed(count);
    VLOG(1) << LogPrefix(__func__) << " iov len=" << count
            << " received total len=" << recv_data_len_ << " missing=" << BytesMissing();
    // A prefix of zero ends here too, as an empty message that resets the count. Left with nothing
    // missing, the next turn would copy and consume nothing.
    if (BytesMissing() == 0) DeliverBufferedMessage();
  }
}

// With one byte buffered it returns 1, the rest of the prefix. With a prefix of 300 and 122 bytes
// buffered, 120 of them belong to the message, so 180 are missing.
size_t QuicCryptoStream::BytesMissing() const {
  base::LittleEndianReader reader(base::AsBytes(receive_buffer_.data(), recv_data_len_));
  uint16_t length = 0;
  if (!reader.Read(length)) return kLengthPrefixSize - recv_data_len_;
  return length - reader.remaining();
}

// The count is reset as the view is made, so the next message starts at the front whichever way
// this returns. The view still points into receive_buffer_, which must not change until the framer
// is done.
void QuicCryptoStream::DeliverBufferedMessage() {
  const base::StringPiece message(receive_buffer_.data() + kLengthPrefixSize,
                                  std::exchange(recv_data_len_, 0) - kLengthPrefixSize);
  if (message.empty() || !session()->connection()->connected()) return;
  if (!crypto_framer_.ProcessWholeMessage(message)) return CloseConnection(crypto_framer_.error());
  // A hello holds credentials.
  std::fill(receive_buffer_.begin() + recv_data_len_, receive_buffer_.end(), 0);
}

void QuicCryptoStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  VLOG(1) << LogPrefix(__func__) << "Received " << message.DebugString();
  session()->OnCryptoHandshakeMessageReceived(message);
}

void QuicCryptoStream::SetHandshakeConfirmed(bool accepted) {
  // Set for a peer that was not accepted too, so the flag alone does not prove the peer's key.
  handshake_confirmed_ = true;
  if (accepted) session()->ShareHeldFramesTotal();
}

// Only logs; DeliverBufferedMessage closes the connection with the framer's error once
// ProcessWholeMessage returns false.
void QuicCryptoStream::OnError(CryptoFramer* framer) {
  LOG(WARNING) << LogPrefix(__func__)
               << "Error processing crypto data: " << QuicUtils::ErrorToString(framer->error());
}

bool QuicCryptoStream::ExportKeyingMaterial(base::StringPiece, base::StringPiece, size_t,
                                            std::string*) const {
  LOG_IF(ERROR, !handshake_confirmed_)
      << "ExportKeyingMaterial was called before forward-secure, encryption was established.";
  return handshake_confirmed_;
}

}  // namespace net
