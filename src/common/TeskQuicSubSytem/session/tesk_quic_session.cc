// The session's streams and its reports to the observers.

#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"

#include <algorithm>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/stl_util.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "net/quic/connection/quic_connection.h"

namespace net {

TeskQuicSession::TeskQuicSession(std::unique_ptr<QuicConnection> connection,
                                 const QuicConfig& config)
    : QuicSession(std::move(connection), config), is_client_(perspective() == IS_CLIENT) {
  VLOG(1) << "Start of TeskQuicSession";
  magic_check_ = 0xDEADBEAF;
}

TeskQuicSession::~TeskQuicSession() {
  VLOG(1) << "TeskQuicSession::~TeskQuicSession";
  CHECK(magic_check_ == 0xDEADBEAF);
  magic_check_ = 0;
}

// Observers.

void TeskQuicSession::AddObserver(TeskSessionObserver* observer) {
  CHECK(!ContainsKey(observers_, observer));
  observers_.insert(observer);
}

void TeskQuicSession::RemoveObserver(TeskSessionObserver* observer) {
  CHECK(ContainsKey(observers_, observer));
  observers_.erase(observer);
}

template <typename... Parameters, typename... Arguments>
void TeskQuicSession::Notify(void (TeskSessionObserver::*callback)(Parameters...),
                             const Arguments&... arguments) {
  // No iterator is kept across a call, which may change the set.
  for (auto next = observers_.begin(); next != observers_.end();) {
    TeskSessionObserver* const observer = *next;
    (observer->*callback)(arguments...);
    next = observers_.upper_bound(observer);
  }
}

// Streams.

TeskCryptoStream* TeskQuicSession::crypto_stream() const {
  if (is_client_) return client_crypto_stream_.get();
  return server_crypto_stream_.get();
}

TeskCryptoStream* TeskQuicSession::GetCryptoStream() {
  if (TeskCryptoStream* stream = crypto_stream()) return stream;
  if (is_client_) {
    client_crypto_stream_ = std::make_unique<TeskCryptoClientStream>(this, &crypto_config_);
  } else {
    server_crypto_stream_ = std::make_unique<TeskCryptoServerStream>(this, &crypto_config_);
  }
  return crypto_stream();
}

std::unique_ptr<ReliableQuicStream> TeskQuicSession::CreateIncomingDynamicStream(QuicStreamId id) {
  VLOG(1) << "----------TeskQuicSession::CreateIncomingDynamicStream, stream_id=" << id;
  auto stream = std::make_unique<TeskQuicDataStream>(id, this);
  TeskQuicDataStream* const outer = std::exchange(arriving_stream_, stream.get());
  Notify(&TeskSessionObserver::OnNewDataStreamCreated, stream.get());
  arriving_stream_ = outer;
  return stream;
}

TeskQuicDataStream* TeskQuicSession::CreateOutgoingDynamicStream() {
  // The peer would refuse it with a reset; better that the caller hears now.
  if (!MayOpenOutgoingStream()) {
    LOG_IF(ERROR, WITHIN_LOG_RATE())
        << "TeskQuicSession::CreateOutgoingDynamicStream, connection_id: 0x" << std::hex
        << connection_id() << std::dec
        << " , the peer's limit of open streams is reached: " << max_own_streams();
    return nullptr;
  }
  // Never open: every id of ours that was ever opened lies below it.
  const QuicStreamId id = GetNextStreamId();
  VLOG(1) << "----------TeskQuicSession::CreateOutgoingDynamicStream id = " << id;
  auto created = std::make_unique<TeskQuicDataStream>(id, this);
  TeskQuicDataStream* const stream = created.get();
  ActivateStream(std::move(created));
  // The stream that takes our last id ends the connection as it opens, and is closed already:
  // nobody may bind it after being told of its close.
  if (!ExistStream(id)) return nullptr;
  Notify(&TeskSessionObserver::OnNewDataStreamCreated, stream);
  return stream;
}

TeskQuicDataStream* TeskQuicSession::createStreamWithId(QuicStreamId id) {
  if (id == kCryptoStreamId || IsClosedStream(id)) return nullptr;
  TeskQuicDataStream* stream = FindDataStream(id);
  if (!stream) {
    auto created = std::make_unique<TeskQuicDataStream>(id, this);
    stream = created.get();
    ActivateStream(std::move(created));
  }
  Notify(&TeskSessionObserver::OnNewDataStreamCreated, stream);
  return stream;
}

TeskQuicDataStream* TeskQuicSession::FindDataStream(QuicStreamId id) {
  if (ExistStream(id)) return static_cast<TeskQuicDataStream*>(GetDynamicStream(id));
  return arriving_stream_ && arriving_stream_->id() == id ? arriving_stream_ : nullptr;
}

bool TeskQuicSession::DeleteClosedStream(QuicStreamId id) {
  ClosedStreams& closed = closed_streams();
  const auto found = std::ranges::find(closed, id, &ReliableQuicStream::id);
  if (found == closed.end()) {
    VLOG(1) << "TeskQuicSession::DeleteClosedStream, stream is not found in closed_streams, "
            << "stream_id=" << id << " , closed_streams.size=" << closed.size();
    return false;
  }
  // The call usually comes from inside the stream's own OnClose.
  base::MessageLoop* const loop = base::MessageLoop::current();
  if (loop && unlinked_streams_.empty()) {
    loop->PostTask(FROM_HERE,
                   base::Bind(&TeskQuicSession::FreeUnlinkedStreams, weak_factory_.GetWeakPtr()));
  }
  unlinked_streams_.splice(unlinked_streams_.end(), closed, found);
  VLOG(1) << "TeskQuicSession::DeleteClosedStream, delete stream_id=" << id
          << " from closed_streams_";
  return true;
}

void TeskQuicSession::PostTryCloseStream(QuicStreamId id) {
  base::MessageLoop::current()->PostTask(
      FROM_HERE, base::Bind(&TeskQuicSession::TryCloseStreamById, weak_factory_.GetWeakPtr(), id));
}

void TeskQuicSession::TryCloseStreamById(QuicStreamId id) {
  if (TeskQuicDataStream* stream = FindDataStream(id)) stream->TryCloseStream();
}

void TeskQuicSession::PublishSendWindow() {
  send_window_.store(flow_controller()->SendWindowSize(), std::memory_order_relaxed);
}

void TeskQuicSession::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  QuicSession::OnWindowUpdateFrame(frame);
  PublishSendWindow();
}

// Events.

void TeskQuicSession::OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {
  VLOG(1) << "TeskQuicSession::OnCryptoHandshakeEvent";
  // Not the base class's handling, which would give up all unacknowledged packets of level 0: that
  // is the level at which our keys sit.
  const bool ok = event != kHandshakeRejected;
  Notify(&TeskSessionObserver::OnHandshakeResult, ok, ok ? kQcNoError : kQcHandshakeFailed);
}

void TeskQuicSession::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  Notify(&TeskSessionObserver::OnSessionClosed, error, from_peer);
  QuicSession::OnConnectionClosed(error, from_peer);
}

void TeskQuicSession::OnRstStream(const QuicRstStreamFrame& frame) {
  QuicSession::OnRstStream(frame);
  VLOG(1) << "TeskQuicSession::OnRstStream------------<<<<<<<<< " << frame.stream_id;
  Notify(&TeskSessionObserver::OnRstStream, frame.stream_id);
}

void TeskQuicSession::OnCloseStream(QuicStreamId id) {
  VLOG(1) << "TeskQuicSession::OnCloseStream------------<<<<<<<<< " << id;
  Notify(&TeskSessionObserver::OnCloseStream, id);
}

void TeskQuicSession::OnTryCloseStream(QuicStreamId id) {
  VLOG(1) << "TeskQuicSession::OnTryCloseStream------------<<<<<<<<< " << id;
  Notify(&TeskSessionObserver::OnTryCloseStream, id);
}

void TeskQuicSession::OnCongestionWindowChange(uint64_t max_bytes_in_flight) {
  VLOG(2) << "TeskQuicSession:: OnCongestionWindowChange, max_bytes_in_flight="
          << max_bytes_in_flight;
  Notify(&TeskSessionObserver::OnCongestionWindowChange, max_bytes_in_flight);
}

bool TeskQuicSession::OnConnectionPublicReset(const QuicPublicResetPacket& packet) {
  return !observers_.empty() && (*observers_.begin())->OnConnectionPublicReset(packet);
}

void TeskQuicSession::OnConnectionTimeoutEvt(QuicErrorCode error) {
  Notify(&TeskSessionObserver::OnConnectionTimeoutEvt, error);
}

void TeskQuicSession::OnEvtCHLOMessageIn() { Notify(&TeskSessionObserver::OnEvtCHLOMessageIn); }

void TeskQuicSession::OnKeyExchangeTrigger(int reason) {
  Notify(&TeskSessionObserver::OnKeyExchangeTrigger, reason);
}

void TeskQuicSession::OnPacketHopReceived(QuicPacketNumber packet_number,
                                          QuicPacketNumber last_packet_number) {
  Notify(&TeskSessionObserver::OnPacketHopReceived, packet_number, last_packet_number);
}

void TeskQuicSession::OnAlternativeDecrypterSuccess() {
  Notify(&TeskSessionObserver::OnAlternativeDecrypterSuccess);
}

void TeskQuicSession::OnUnableProcessPacket(QuicErrorCode error,
                                            const QuicEncryptedPacket& packet) {
  Notify(&TeskSessionObserver::OnUnableProcessPacket, error, packet);
}

}  // namespace net
