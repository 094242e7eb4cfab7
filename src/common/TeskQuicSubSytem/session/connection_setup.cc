#include "common/TeskQuicSubSytem/session/connection_setup.h"

#include <utility>

#include "common/TeskQuicSubSytem/lumosocket/stream_ids.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/appSocket/socket/connection_receive_bound.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_clock.h"

namespace net {
namespace {

constexpr uint32_t kInitialWindow = 16 * 1024;
constexpr uint32_t kLargeInitialWindow = 128 * 1024;

}  // namespace

bool UsesLargeInitialWindow(int layer) {
  return layer == TESK_LAYER_2 && enable_large_flowcontrol_window();
}

QuicConfig MakeConnectionConfig(int layer) {
  const uint32_t window = UsesLargeInitialWindow(layer) ? kLargeInitialWindow : kInitialWindow;
  QuicConfig config;
  config.SetInitialSessionFlowControlWindowToSend(window);
  config.SetInitialStreamFlowControlWindowToSend(window);
  return config;
}

std::unique_ptr<TeskQuicSession> MakeSession(QuicEngine* engine,
                                             QuicConnectionHelperInterface* helper,
                                             Perspective perspective, QuicConnectionId id,
                                             const IPEndPoint& self_address,
                                             const IPEndPoint& peer_address,
                                             const QuicConfig& config) {
  const TeskPacketWriterFactory writer_factory(engine, self_address, peer_address);
  auto connection = std::make_unique<QuicConnection>(id, peer_address, helper, writer_factory,
                                                     /*owns_writer=*/true, perspective,
                                                     /*is_secure=*/false, QuicSupportedVersions());
  connection->SetLayer(engine->getLayer());
  connection->setWorkMode(engine->WorkMode());
  auto session = std::make_unique<TeskQuicSession>(std::move(connection), config);
  session->Initialize();
  session->OnConfigNegotiated();
  BoundByApplicationSockets(*session, *engine);
  ReadChannelsOnArrival(*session, engine->getLayer());
  return session;
}

void ReadChannelsOnArrival(TeskQuicSession& session, int layer) {
  // Indications and protocol messages are cut into records as they come; only a gateway that holds
  // an indication back for the relay or the server endpoint leaves the bytes behind it unread.
  // Connect records have a reader on layer 2 only. The channels of layer-2 frames wait for the
  // relay or their parser, and filler is left unread unless the padding mode says otherwise.
  session.SetReadOnArrival(CTRL_INDICATION_STREAM);
  session.SetReadOnArrival(PROTOCOL_MESSAGE_STREAM);
  if (layer == TESK_LAYER_2) session.SetReadOnArrival(L2_CONTROL_STREAM);
}

void BoundByApplicationSockets(TeskQuicSession& session, const QuicEngine& engine) {
  const TeskQuicSocketSystem* const system = engine.container();
  LumoSocketManager* const sockets = system ? system->AppSocketManager() : nullptr;
  if (!sockets) return;
  ConnectionReceiveBound::Install(session, sockets->GetSocketBufferPool()->receive_total());
}

QuicTag PacketProtectionTag(CIPHER_SUITE suite) {
  return suite == LUMO_ECDH_PSK_WITH_SM4_SM3 ? kSM4G : kAESG;
}

QuicTime::Delta OverallTimeoutFromNow(const QuicConnection& connection, int64_t seconds) {
  const QuicTime::Delta elapsed = connection.clock()->Now().Subtract(connection.create_time());
  return QuicTime::Delta::FromSeconds(seconds).Add(elapsed);
}

}  // namespace net
