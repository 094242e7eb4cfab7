#pragma once

#include <cstdint>

#include "net/quic/quic_error_codes.h"

namespace net {

class QuicEncryptedPacket;
class TeskQuicDataStream;
struct QuicPublicResetPacket;

// How a session reports to its server or client connection. Called on the session's thread, inside
// the call that caused the event, so a callback must not destroy the session.
class TeskSessionObserver {
 public:
  virtual ~TeskSessionObserver() = default;

  // `cause` is a QC_ERROR_TYPE.
  virtual void OnHandshakeResult(bool ok, uint32_t cause) = 0;
  // A stream of the peer is not active yet. createStreamWithId may announce a stream again.
  virtual void OnNewDataStreamCreated(TeskQuicDataStream* stream) = 0;
  // The streams are still open, and close straight afterwards. `error` is a QuicErrorCode.
  virtual void OnSessionClosed(int error, bool from_peer) = 0;
  virtual void OnConnectionTimeoutEvt(QuicErrorCode error) = 0;
  // After the session has handled the reset, and so after OnCloseStream.
  virtual void OnRstStream(int stream_id) = 0;
  virtual void OnCloseStream(int stream_id) = 0;
  // Returns whether the connection is to close itself.
  virtual bool OnConnectionPublicReset(const QuicPublicResetPacket& packet) = 0;
  virtual void OnEvtCHLOMessageIn() = 0;
  virtual void OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number) = 0;
  virtual void OnAlternativeDecrypterSuccess() = 0;
  virtual void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) = 0;
  virtual void OnCongestionWindowChange(uint64_t max_bytes_in_flight) = 0;
  // `reason` is a KeyExchangeTriggerReason.
  virtual void OnKeyExchangeTrigger(int reason) = 0;
  // The stream waits for its data to be delivered; poll it with TryToCloseStream.
  virtual void OnTryCloseStream(int stream_id) = 0;
};

enum KeyExchangeTriggerReason : int {
  kTriggerHelloRejected = 2,
  kTriggerPacketNumberLimit = 3,
};

}  // namespace net
