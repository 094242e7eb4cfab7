#pragma once

#include <array>
#include <cstdint>

#include "byPassL1/bypass_connection_if.h"
#include "byPassL1/bypass_messages.h"

// The device's side of the bypass negotiation, which drives it: four NAT detections, an exchange of
// results, a hole test, and then the switch to the direct path. Owned by the client connection, on
// its loop.
class TeskQuicClientByPassHelp {
 public:
  enum Status : uint32_t {
    kIdle = 1,
    kDetecting = 2,
    kCheckRequestSent = 3,
    kHoleRequestSent = 4,
    kByPassStartSent = 5,
  };

  explicit TeskQuicClientByPassHelp(ByPassClientIf* owner) : owner_(owner) {}
  TeskQuicClientByPassHelp(const TeskQuicClientByPassHelp&) = delete;
  TeskQuicClientByPassHelp& operator=(const TeskQuicClientByPassHelp&) = delete;

  // The connection then asks its port for the first detection; this asks for the others.
  void StartNewNATHoleDetect();
  void OnNATNewHoleDone(LayerOneDirectConnectCfg result);

  // Decodes one of the two answers below and handles it. False, with nothing done, for any other
  // type or a wrong length.
  bool HandleMessage(uint8_t type, base::ByteSpan bytes);
  void HandleNATCheckResponse(const MsgNATCheckRsp& response);
  void HandleNATHoleResponse(const MsgNATHoleTestRsp& response);

  // Back to idle. The results and the sequence stay.
  void Reset();

  Status status() const { return status_; }
  int32_t GetNatType() const { return own_result_.nat_type; }
  int32_t GetRemoteNatType() const { return peer_result_.nat_type; }

 private:
  // Logs when the status is another.
  bool ExpectStatus(Status expected, const char* operation) const;
  MsgNATCheckReq NextCheckRequest();

  ByPassClientIf* const owner_;
  Status status_ = kIdle;
  uint32_t sequence_ = 1;
  size_t detection_index_ = 0;
  std::array<LayerOneDirectConnectCfg, MsgNATCheckReq::kEarlierDetections> detections_;
  LayerOneDirectConnectCfg own_result_;
  LayerOneDirectConnectCfg peer_result_;
};
