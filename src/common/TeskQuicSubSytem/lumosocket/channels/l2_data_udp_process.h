#pragma once

#include <cstdint>
#include <optional>

#include "common/TeskQuicSubSytem/lumosocket/channels/udp_sequence.h"

class QuicEngine;

// A gateway's receiver of a client's frames: passes each one whole to the relay, unless it is too
// short to be addressed or claims another sender. Owned by the stream's channel, on its loop.
class L2DataUdpProcess : public udpPacketProcess {
 public:
  L2DataUdpProcess(QuicEngine* engine, int stream_id, uint64_t connection_id);

  void ProcessAndForwardPacket(const L2Frame& frame) override;

  // The frames dropped because they named a sender other than the host at the other end.
  uint64_t forged_frames() const { return forged_frames_; }

 private:
  struct Route {
    uint32_t host_id;
    uint32_t target_host_id;
  };

  std::optional<Route> RouteOf(base::ByteSpan packet);
  // Whether `sender`, the half of a layer-2 connection id that the client names itself by, is the
  // host at the other end.
  bool IsOwnHost(uint32_t sender);
  void Trace(const L2Frame& frame, Route route) const;

  QuicEngine* const engine_;
  const uint64_t connection_id_;
  const int stream_id_;
  const uint32_t master_host_id_;  // Of the host at the other end.
  uint64_t forged_frames_ = 0;
};
