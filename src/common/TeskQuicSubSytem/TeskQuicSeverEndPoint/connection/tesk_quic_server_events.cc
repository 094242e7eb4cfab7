// Reactions to the session's events. They run inside the session's own calls, so they only note
// what is to become of it.

#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_codes.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

void TeskQuicServer::OnEvtCHLOMessageIn() {
  CheckRunOnQuicServerThread();
  if (closed()) return;
  TeskConnectionOption* options = getTeskConnectionOption();
  Count(kEndpointConnectCHLO);
  // Now, because the answer writes our own version and features into the same set.
  peer_capabilities_.UpdateVersionCapbilityInfor(options);
  evtCHLOMessageIn(conn_id_, options);
}

void TeskQuicServer::onEvtConnected(bool connected, uint32_t /*cause*/) {
  if (closed()) return;
  TakeHostFromHello(connected);
  const uint32_t host_id = tag_host_id_;
  SERVER_LOG() << "tag_host_id: 0x" << Hex{host_id} << " connected: " << connected;

  if (connected) {
    endpoint_->OnEvtConnected(host_id, conn_id_);
    reserveDataStream(host_id);
    if (quic_session_state_ == PACKET_HOP_RECVED) {
      SetSessionState(SESSION_GOOD);
      SERVER_LOG() << "change state from PACKET_HOP_RECVED to SESSION_GOOD!";
    }
  } else {
    SERVER_LOG() << " release buffered packets connection_id = 0x" << Hex{conn_id_};
    EmptyQueue();
    SetSessionState(SESSION_GOOD);
  }
  session_->connection()->SetConnectionSlaveIndex(HOST_ID_SLAVE_INDEX(host_id));
  SetConnectionTimeout(param_quic_connection_timeout);
}

// On layer 1 the host id is settled: a hello that names another is rejected.
void TeskQuicServer::TakeHostFromHello(bool connected) {
  TeskConnectionOption* options = getTeskConnectionOption();
  if (!options) return;
  if (IsLayerTwo()) {
    if (options->IsSetting(TESK_TAG_HOST_ID)) tag_host_id_ = options->GetUint32(TESK_TAG_HOST_ID);
  } else if (options->IsSetting(TESK_TAG_SLAVE_HOST)) {
    const bool has_slave = options->GetUint32(TESK_TAG_SLAVE_HOST) != 0;
    std::lock_guard lock(shared_lock_);
    links_.has_slave_ = has_slave;
  } else {
    SERVER_LOG() << "error not set slave host flag"
                 << " result: " << connected;
  }
}

void TeskQuicServer::OnConnectionTimeoutEvt(net::QuicErrorCode error) {
  if (closed()) return;
  if (error == net::QUIC_CONNECTION_TIMED_OUT) {
    SERVER_LOG() << "L" << layer_ << " host_id: 0x" << Hex{tag_host_id_} << " lumo_node_id_: 0x"
                 << Hex{lumo_node_id_};
    OnIdleTimeout();
  } else if (error == net::QUIC_CONNECTION_OVERALL_TIMED_OUT) {
    SERVER_LOG() << " key is not valid for host_id: 0x" << Hex{tag_host_id_}
                 << ", perform key exchange";
    OnKeyExchangeTrigger(KE_EVT_KEY_EXPIRY);
  }
}

void TeskQuicServer::OnIdleTimeout() {
  if (IsLayerTwo()) {
    if (TeskBaseNetworkLayer* layer = engine_->GetTeskBaseNetworkLayer()) {
      layer->OnConnectionTimeoutNotify(0, static_cast<uint32_t>(lumo_node_id_));
    }
    if (session_) session_->connection()->SetDisabledAllTimer();
    endpoint_->SendEvtL2Timeout(tag_host_id_);
    // A layer-2 connection waits for its device to return. One that never authenticated would
    // keep its place among the endpoint's unestablished connections for ever.
    if (authenticated()) return;
  }
  onEvtConnectClosed(net::QUIC_CONNECTION_TIMED_OUT);
}

bool TeskQuicServer::OnConnectionReset(uint64_t /*nonce_proof*/) {
  SetSessionState(SESSION_RESET);
  return false;
}

void TeskQuicServer::OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number) {
  SERVER_LOG() << " recv_packet_number: 0x" << Hex{packet_number} << " last_recv_packet_number: 0x"
               << Hex{last_packet_number};
  SetSessionState(PACKET_HOP_RECVED);
}

void TeskQuicServer::OnUnableProcessPacket(net::QuicErrorCode error,
                                           const net::QuicEncryptedPacket& packet) {
  if (last_peer_address_.port() != 0) {
    SERVER_LOG_STRANGER() << " from " << last_peer_address_.ToString();
  }
  if (IsUndecryptableHop(error, packet)) return SetSessionState(PACKET_HOP_RECVED);

  SetSessionState(BAD_PACKET_RECVED);
  Count(IsLayerOne() && error == net::QUIC_DECRYPTION_FAILURE ? kEndpointDataPacketDecryptFailure
                                                              : kEndpointInvalidPacket);
}

// A layer-2 device may come back with keys that only the store has yet.
bool TeskQuicServer::IsUndecryptableHop(net::QuicErrorCode error,
                                        const net::QuicEncryptedPacket& packet) const {
  if (!IsLayerTwo() || error != net::QUIC_DECRYPTION_FAILURE) return false;
  const uint64_t number = net::get_packet_number_from_header(packet.data(), packet.length());
  if (!net::IsPacketNumberHop(number, next_recv_hop)) return false;

  SERVER_LOG_STRANGER() << " receive a packet with correct hop "
                        << " host_id: 0x" << Hex{tag_host_id_} << " recv_packet_number: " << number
                        << " next_recv_hop: 0x" << Hex{next_recv_hop};
  if (number % net::kPacketNumberHopSize != 1) {
    SERVER_LOG_STRANGER()
        << " Packet number is not a initial hop number! packets might be dropped before.";
  }
  return true;
}

void TeskQuicServer::OnAlternativeDecrypterSuccess() {
  session_facts_.decrypter_key = std::exchange(session_facts_.alternative_key, {});
  RaiseKeyEvent(KE_EVT_ALTERNATIVE_KEY_SUCCEED);
}

void TeskQuicServer::OnKeyExchangeTrigger(int event) { RaiseKeyEvent(event); }
