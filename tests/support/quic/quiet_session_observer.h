/*
 * Answers the session's events with empty bodies, so that a test can derive from it without
 * writing out the callbacks it has no use for. It holds no state.
 */
#pragma once

#include <cstdint>

#include "common/TeskQuicSubSytem/session/tesk_session_observer.h"

namespace test {

// A session observer that lets every event pass; a test overrides the few that it needs.
class QuietSessionObserver : public net::TeskSessionObserver {
 public:
  void OnHandshakeResult(bool, uint32_t) override {}
  void OnNewDataStreamCreated(net::TeskQuicDataStream*) override {}
  void OnSessionClosed(int, bool) override {}
  void OnConnectionTimeoutEvt(net::QuicErrorCode) override {}
  void OnRstStream(int) override {}
  void OnCloseStream(int) override {}
  // Has a result to give, unlike the others: false for any packet, so a test that needs true must
  // override it.
  bool OnConnectionPublicReset(const net::QuicPublicResetPacket&) override { return false; }
  void OnEvtCHLOMessageIn() override {}
  void OnPacketHopReceived(uint64_t, uint64_t) override {}
  void OnAlternativeDecrypterSuccess() override {}
  void OnUnableProcessPacket(net::QuicErrorCode, const net::QuicEncryptedPacket&) override {}
  void OnCongestionWindowChange(uint64_t) override {}
  void OnKeyExchangeTrigger(int) override {}
  void OnTryCloseStream(int) override {}
};

}  // namespace test
