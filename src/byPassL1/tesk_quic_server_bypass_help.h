#pragma once

#include <cstdint>
#include <string>

#include "byPassL1/bypass_connection_if.h"
#include "byPassL1/bypass_messages.h"

// The app server's side of the bypass negotiation. It answers every request in any status, so the
// connection passes requests on only on layer 2. Owned by the server connection, on its loop.
class TeskQuicServerByPassHelp {
 public:
  enum Status : uint32_t { kIdle = 1, kDetecting = 2, kHoleTestStarted = 4 };

  // The peer chooses whom we probe, so it must not choose for how long as well.
  static constexpr uint32_t kMaxTestSeconds = 60;

  explicit TeskQuicServerByPassHelp(ByPassServerIf* owner) : owner_(owner) {}
  TeskQuicServerByPassHelp(const TeskQuicServerByPassHelp&) = delete;
  TeskQuicServerByPassHelp& operator=(const TeskQuicServerByPassHelp&) = delete;

  // Decodes one of the four requests below and handles it. False, with nothing done, for any other
  // type or a wrong length.
  bool HandleMessage(uint8_t type, base::ByteSpan bytes);
  void HandleMsgNATCheckReq(const MsgNATCheckReq& request);
  void HandleMsgNATHoleTestReq(const MsgNATHoleTestReq& request);
  void HandleMsgNATByPassDataStartReq(const MsgNATByPassDataStartReq& request);
  void HandleMsgNATByPassDataStopReq(const MsgNATByPassDataStopReq& request);

  void OnNATNewHoleDone(LayerOneDirectConnectCfg result);
  void OnHoleTestDone(HoleTestResult result);

  // Back to idle, and a hole request may start a test again. The results and the sequence stay.
  void Reset();

  Status status() const { return status_; }

 private:
  std::string ConnectionLabel() const;

  ByPassServerIf* const owner_;
  Status status_ = kIdle;
  // From a hole request until its outcome or a reset. The request names whom the test probes, so
  // a connection runs one test at a time, which a repeated request does not restart.
  bool hole_test_running_ = false;
  uint32_t response_sequence_ = 1;
  LayerOneDirectConnectCfg own_result_;
  LayerOneDirectConnectCfg peer_result_;
};
