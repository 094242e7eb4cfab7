#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_observer.h"

#include "base/logging.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"
#include "common/TeskQuicSubSytem/quic_engine.h"

void TeskQuicClientObserver::OnHandshakeResult(bool ok, uint32_t cause) {
  client_->onEvtConnected(ok, cause);
}

void TeskQuicClientObserver::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  client_->OnNewDataStreamCreated(stream);
}

// An app server never gives a link up: as after a time-out, its engine connects again.
void TeskQuicClientObserver::OnSessionClosed(int error, bool from_peer) {
  VLOG(0) << "TeskQuicClientObserver::OnSessionClosed";
  if (client_->container()->getQuicEngine()->WorkMode() == APP_CLIENT_MODE) {
    client_->OnConnectionTimeoutEvt(net::QUIC_CONNECTION_TIMED_OUT);
  } else {
    client_->onEvtConnectClosed(error, from_peer);
  }
}

void TeskQuicClientObserver::OnConnectionTimeoutEvt(net::QuicErrorCode error) {
  client_->OnConnectionTimeoutEvt(error);
}

void TeskQuicClientObserver::OnRstStream(int stream_id) {
  VLOG(1) << "Stream is reset stream_id: " << stream_id;
  client_->OnResetStream(stream_id);
}

void TeskQuicClientObserver::OnCloseStream(int stream_id) {
  VLOG(1) << "Stream is closed stream_id: " << stream_id;
  client_->OnClosedStream(stream_id);
}

// Only a server's handshake stream raises it, whatever the peer sends.
void TeskQuicClientObserver::OnEvtCHLOMessageIn() {
  CHECK(0 && "TeskQuicClientObserver::evtCHLOMessageIn no watch");
}

void TeskQuicClientObserver::OnPacketHopReceived(uint64_t packet_number,
                                                 uint64_t last_packet_number) {
  client_->OnPacketHopReceived(packet_number, last_packet_number);
}

void TeskQuicClientObserver::OnAlternativeDecrypterSuccess() {
  client_->OnAlternativeDecrypterSuccess();
}

void TeskQuicClientObserver::OnUnableProcessPacket(net::QuicErrorCode error,
                                                   const net::QuicEncryptedPacket& packet) {
  client_->OnUnableProcessPacket(error, packet);
}

void TeskQuicClientObserver::OnCongestionWindowChange(uint64_t max_bytes_in_flight) {
  client_->OnCongestionWindowChange(max_bytes_in_flight);
}

void TeskQuicClientObserver::OnKeyExchangeTrigger(int reason) {
  client_->OnKeyExchangeTrigger(reason);
}

void TeskQuicClientObserver::OnTryCloseStream(int stream_id) {
  VLOG(1) << "Stream is closed stream_id: " << stream_id;
  client_->OnTryCloseStream(stream_id);
}
