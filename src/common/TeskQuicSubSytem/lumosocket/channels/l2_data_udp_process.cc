/*
 * Passes a client's frames on to the relay, header included, after checking who claims to send
 * them. RouteOf reads the layer-2 connection id in the packet, takes one half as the sender and
 * the other as the target depending on the gateway's mode, and gives no route for a frame that
 * must be dropped. The stream the frame came on then decides between the relay's stream and its
 * datagrams.
 */
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_udp_process.h"

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/util/parameters.h"

// The peer's master host id is worked out once here, from the layer-1 connection, and each frame's
// claimed sender is measured against it.
L2DataUdpProcess::L2DataUdpProcess(QuicEngine* engine, int stream_id, uint64_t connection_id)
    : engine_(engine),
      connection_id_(connection_id),
      stream_id_(stream_id),
      master_host_id_(MasterHostIdOf(HostIdOfConnection(connection_id, engine->WorkMode()))) {}

void L2DataUdpProcess::ProcessAndForwardPacket(const L2Frame& frame) {
  // With the relay switched off, frames are discarded before any check, so forged_frames_ does not
  // move.
  if (param_relay_enabled.get() == 0) return;
  const std::optional<Route> route = RouteOf(frame.packet());
  if (!route) return;
  Trace(frame, *route);

  const char* data = base::AsChars(frame.bytes).data();
  const auto length = static_cast<int>(frame.bytes.size());
  if (stream_id_ == L2_DATA_NORMAL_PRI_TYPE) {
    engine_->Relay()->sendStream(route->host_id, route->target_host_id, data, length);
  } else {
    engine_->Relay()->sendDatagram(route->host_id, route->target_host_id, data, length);
  }
}

// In both directions a layer-2 connection id is the device's host id above the app server's. Each
// client may only send in its own name: a device as the upper half, an app server as the lower.
std::optional<L2DataUdpProcess::Route> L2DataUdpProcess::RouteOf(base::ByteSpan packet) {
  // The flags byte and the 8-byte id need 9 bytes, so a packet of 8 is dropped here; it does not
  // count as forged.
  const std::optional<uint64_t> l2_connection_id = ParseL2ConnectionId(packet);
  if (!l2_connection_id) {
    LOG_IF(WARNING, WITHIN_LOG_RATE())
        << "L2DataUdpProcess::ProcessAndForwardPacket drop short packet, len:" << packet.size()
        << " connection_id = 0x" << std::hex << connection_id_;
    return std::nullopt;
  }
  const uint32_t device = HostIdInConnectionId(*l2_connection_id);
  // The cast keeps the low 32 bits: id 0x0000000A00000014 gives device 0xA and app server 0x14.
  const auto app_server = static_cast<uint32_t>(*l2_connection_id);
  if (engine_->WorkMode() == BACK_GATEWAY_MODE) {
    if (!IsOwnHost(app_server)) return std::nullopt;
    // The relay is given the master id here, not the id the packet named, whereas the other branch
    // passes the device id as it stands in the packet.
    return Route{.host_id = master_host_id_, .target_host_id = device};
  }
  if (!IsOwnHost(device)) return std::nullopt;
  return Route{.host_id = device, .target_host_id = app_server};
}

bool L2DataUdpProcess::IsOwnHost(uint32_t sender) {
  // Compared by master id, so different host ids that share the peer's master are accepted.
  if (MasterHostIdOf(sender) == master_host_id_) return true;
  ++forged_frames_;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << "L2DataUdpProcess::ProcessAndForwardPacket drop packet that names another sender, "
         "host_id: 0x"
      << std::hex << sender << " connection_id = 0x" << connection_id_;
  return false;
}

void L2DataUdpProcess::Trace(const L2Frame& frame, Route route) const {
  VLOG(1) << "L2DataUdpProcess::ProcessAndForwardPacket host_id: 0x" << std::hex << route.host_id
          << " targetID " << route.target_host_id;
  if (!DumpAllL2Data.get()) return;
  LOG(INFO) << "\t\t\t L2Packet L2(recv):connection_id = 0x\t" << std::hex
            << ParseL2ConnectionId(frame.packet()).value_or(0) << std::dec
            << "\t seq:" << frame.sequence << " \tStream:" << stream_id_
            << "\t len:" << frame.bytes.size() << " " << engine_->WorkModeName();
}
