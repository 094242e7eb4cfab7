#pragma once

#include <cstdint>

#include "common/TeskQuicSubSytem/session/tesk_session_observer.h"

class TeskQuicClient;

// Passes a session's events to its client connection, which owns one for each session. The
// connection's loop only.
class TeskQuicClientObserver final : public net::TeskSessionObserver {
 public:
  explicit TeskQuicClientObserver(TeskQuicClient* client) : client_(client) {}

  void OnHandshakeResult(bool ok, uint32_t cause) override;
  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream) override;
  void OnSessionClosed(int error, bool from_peer) override;
  void OnConnectionTimeoutEvt(net::QuicErrorCode error) override;
  void OnRstStream(int stream_id) override;
  void OnCloseStream(int stream_id) override;
  bool OnConnectionPublicReset(const net::QuicPublicResetPacket&) override { return false; }
  void OnEvtCHLOMessageIn() override;
  void OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number) override;
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(net::QuicErrorCode error,
                             const net::QuicEncryptedPacket& packet) override;
  void OnCongestionWindowChange(uint64_t max_bytes_in_flight) override;
  void OnKeyExchangeTrigger(int reason) override;
  void OnTryCloseStream(int stream_id) override;

 private:
  TeskQuicClient* const client_;
};
