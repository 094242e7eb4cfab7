/*
 * Hands the connection's calls on to the session method of the same name and returns its answer
 * unchanged. Events that bring in a frame, and the chance to write, are followed by
 * PostProcessAfterData; the WouldAccept questions and the remaining notifications are not. The
 * shim keeps no state but the session pointer, so any order between events is the session's to
 * keep.
 */
#pragma once

#include "net/quic/connection/quic_connection_visitor_interface.h"
#include "net/quic/session/quic_session.h"

namespace net {

// Stands between a connection and its session, so that PostProcessAfterData runs after a frame
// whatever a subclass overrides. Owned by the session.
class VisitorShim final : public QuicConnectionVisitorInterface {
 public:
  // Stores the pointer without calling through it, so a session still under construction may pass
  // itself.
  explicit VisitorShim(QuicSession* session) : session_(session) {}

  // The handler must return with the session, and so this shim, still alive: session_ is read
  // again for the second call.
  void OnStreamFrame(const QuicStreamFrame& frame) override {
    session_->OnStreamFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override {
    session_->OnWindowUpdateFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnBlockedFrame(const QuicBlockedFrame& frame) override {
    session_->OnBlockedFrame(frame);
    session_->PostProcessAfterData();
  }
  void OnRstStream(const QuicRstStreamFrame& frame) override {
    session_->OnRstStream(frame);
    session_->PostProcessAfterData();
  }
  void OnGoAway(const QuicGoAwayFrame& frame) override {
    session_->OnGoAway(frame);
    session_->PostProcessAfterData();
  }
  // A question, not an event, so no post-processing follows. `earlier` is passed through as the
  // caller's own object, which lets one frame's judgement count for the next in the same packet.
  bool WouldAcceptStreamFrame(const QuicStreamFrame& frame, JudgedFrames* earlier) const override {
    return session_->WouldAcceptStreamFrame(frame, earlier);
  }
  bool WouldAcceptRstStream(const QuicRstStreamFrame& frame, JudgedFrames* earlier) const override {
    return session_->WouldAcceptRstStream(frame, earlier);
  }
  bool WouldAcceptWindowUpdate(const QuicWindowUpdateFrame& frame,
                               JudgedFrames* earlier) const override {
    return session_->WouldAcceptWindowUpdate(frame, earlier);
  }
  bool WouldAcceptGoAway(const QuicGoAwayFrame& frame, JudgedFrames* earlier) const override {
    return session_->WouldAcceptGoAway(frame, earlier);
  }
  bool WouldAcceptBlockedFrame(const QuicBlockedFrame& frame,
                               JudgedFrames* earlier) const override {
    return session_->WouldAcceptBlockedFrame(frame, earlier);
  }
  // Takes no frame: beyond the session's own state, the answer can rest only on what `earlier`
  // holds.
  bool WouldAcceptPacket(JudgedFrames* earlier) const override {
    return session_->WouldAcceptPacket(earlier);
  }
  // No frame arrives here, yet post-processing still runs, after the session has had its turn to
  // write.
  void OnCanWrite() override {
    session_->OnCanWrite();
    session_->PostProcessAfterData();
  }

  // Unlike after a frame, the shim does not touch the session again once this returns.
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override {
    session_->OnConnectionClosed(error, from_peer);
  }
  void OnWriteBlocked() override { session_->OnWriteBlocked(); }
  void OnSuccessfulVersionNegotiation(QuicVersion version) override {
    session_->OnSuccessfulVersionNegotiation(version);
  }
  // The argument's type alone picks between this overload, which takes a time, and the next, which
  // takes a byte count.
  void OnCongestionWindowChange(QuicTime now) override { session_->OnCongestionWindowChange(now); }
  void OnCongestionWindowChange(uint64_t window_in_bytes) override {
    session_->OnCongestionWindowChange(window_in_bytes);
  }
  void OnConnectionMigration() override { session_->OnConnectionMigration(); }
  bool WillingAndAbleToWrite() const override { return session_->WillingAndAbleToWrite(); }
  bool HasPendingHandshake() const override { return session_->HasPendingHandshake(); }
  bool HasOpenDynamicStreams() const override { return session_->HasOpenDynamicStreams(); }
  void OnConnectionTimeoutEvt(QuicErrorCode error) override {
    session_->OnConnectionTimeoutEvt(error);
  }
  bool OnConnectionPublicReset(const QuicPublicResetPacket& packet) override {
    return session_->OnConnectionPublicReset(packet);
  }
  void OnPacketHopReceived(QuicPacketNumber packet_number,
                           QuicPacketNumber last_packet_number) override {
    session_->OnPacketHopReceived(packet_number, last_packet_number);
  }
  void OnAlternativeDecrypterSuccess() override { session_->OnAlternativeDecrypterSuccess(); }
  void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) override {
    session_->OnUnableProcessPacket(error, packet);
  }
  void OnKeyExchangeTrigger(int32_t code) override { session_->OnKeyExchangeTrigger(code); }

 private:
  // Never null-checked, so it must be valid before the first event. Only the pointer is const: a
  // const method here could still change the session.
  QuicSession* const session_;
};

}  // namespace net
