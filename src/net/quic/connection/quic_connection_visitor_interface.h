#pragma once

#include <cstdint>

#include "net/quic/connection/judged_frames.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

// Hears what happens on a connection; the session. Called synchronously on the connection's
// protocol thread. A callback may send or close, but must not destroy the connection.
class QuicConnectionVisitorInterface {
 public:
  virtual ~QuicConnectionVisitorInterface() = default;

  // The frame's data points into the decrypted packet and is valid only during the call.
  virtual void OnStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  virtual void OnBlockedFrame(const QuicBlockedFrame& frame) = 0;
  virtual void OnRstStream(const QuicRstStreamFrame& frame) = 0;
  virtual void OnGoAway(const QuicGoAwayFrame& frame) = 0;
  // Whether the frame, heard above, would be taken without a close once the packet's earlier
  // frames had been. Asked, without effect, of each frame of a packet whose number the tag did
  // not cover, before any of it is applied; a frame that would be taken notes in `earlier` what
  // it would leave behind for the next.
  virtual bool WouldAcceptStreamFrame(const QuicStreamFrame& /*frame*/,
                                      JudgedFrames* /*earlier*/) const {
    return true;
  }
  virtual bool WouldAcceptRstStream(const QuicRstStreamFrame& /*frame*/,
                                    JudgedFrames* /*earlier*/) const {
    return true;
  }
  virtual bool WouldAcceptWindowUpdate(const QuicWindowUpdateFrame& /*frame*/,
                                       JudgedFrames* /*earlier*/) const {
    return true;
  }
  virtual bool WouldAcceptGoAway(const QuicGoAwayFrame& /*frame*/,
                                 JudgedFrames* /*earlier*/) const {
    return true;
  }
  virtual bool WouldAcceptBlockedFrame(const QuicBlockedFrame& /*frame*/,
                                       JudgedFrames* /*earlier*/) const {
    return true;
  }
  // After the packet's last frame: whether what follows the packet, taken, closes nothing.
  virtual bool WouldAcceptPacket(JudgedFrames* /*earlier*/) const { return true; }

  // Called once.
  virtual void OnConnectionClosed(QuicErrorCode error, bool from_peer) = 0;
  virtual void OnWriteBlocked() = 0;
  virtual void OnSuccessfulVersionNegotiation(QuicVersion version) = 0;
  virtual void OnCanWrite() = 0;

  // Always called as a pair, in this order.
  virtual void OnCongestionWindowChange(QuicTime now) = 0;
  virtual void OnCongestionWindowChange(uint64_t window_in_bytes) = 0;

  virtual void OnConnectionMigration() = 0;

  virtual bool WillingAndAbleToWrite() const = 0;
  virtual bool HasPendingHandshake() const = 0;
  virtual bool HasOpenDynamicStreams() const = 0;

  // The overall deadline passed, or the idle one while the close action is off.
  virtual void OnConnectionTimeoutEvt(QuicErrorCode error) = 0;

  // Returns whether the connection is to close.
  virtual bool OnConnectionPublicReset(const QuicPublicResetPacket& packet) = 0;

  // The packet itself was dropped.
  virtual void OnPacketHopReceived(QuicPacketNumber packet_number,
                                   QuicPacketNumber last_packet_number) = 0;
  virtual void OnAlternativeDecrypterSuccess() = 0;
  virtual void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) = 0;
  virtual void OnKeyExchangeTrigger(int32_t code) = 0;
};

}  // namespace net
