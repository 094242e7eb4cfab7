#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_observer.h"

#include "base/logging.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "net/quic/quic_packets.h"

void TeskQuicServerObserver::OnHandshakeResult(bool ok, uint32_t cause) {
  server_->onEvtConnected(ok, cause);
}

void TeskQuicServerObserver::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  server_->OnNewDataStreamCreated(stream);
}

// A real public reset never closes the session, so QUIC_PUBLIC_RESET here came in a close frame and
// is an error like any other.
void TeskQuicServerObserver::OnSessionClosed(int error, bool /*from_peer*/) {
  VLOG(1) << "TeskQuicServerObserver::OnSessionClosed";
  server_->onEvtConnectClosed(error);
}

void TeskQuicServerObserver::OnConnectionTimeoutEvt(net::QuicErrorCode error) {
  server_->OnConnectionTimeoutEvt(error);
}

void TeskQuicServerObserver::OnRstStream(int stream_id) { server_->OnResetStream(stream_id); }

void TeskQuicServerObserver::OnCloseStream(int stream_id) { server_->OnClosedStream(stream_id); }

bool TeskQuicServerObserver::OnConnectionPublicReset(const net::QuicPublicResetPacket& packet) {
  return server_->OnConnectionReset(packet.nonce_proof);
}

void TeskQuicServerObserver::OnEvtCHLOMessageIn() { server_->OnEvtCHLOMessageIn(); }

void TeskQuicServerObserver::OnPacketHopReceived(uint64_t packet_number,
                                                 uint64_t last_packet_number) {
  server_->OnPacketHopReceived(packet_number, last_packet_number);
}

void TeskQuicServerObserver::OnAlternativeDecrypterSuccess() {
  server_->OnAlternativeDecrypterSuccess();
}

void TeskQuicServerObserver::OnUnableProcessPacket(net::QuicErrorCode error,
                                                   const net::QuicEncryptedPacket& packet) {
  server_->OnUnableProcessPacket(error, packet);
}

void TeskQuicServerObserver::OnCongestionWindowChange(uint64_t max_bytes_in_flight) {
  server_->OnCongestionWindowChange(max_bytes_in_flight);
}

void TeskQuicServerObserver::OnKeyExchangeTrigger(int reason) {
  server_->OnKeyExchangeTrigger(reason);
}

void TeskQuicServerObserver::OnTryCloseStream(int stream_id) {
  server_->OnTryCloseStream(stream_id);
}
