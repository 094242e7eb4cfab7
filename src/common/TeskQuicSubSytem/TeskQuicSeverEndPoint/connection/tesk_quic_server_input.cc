// The road of a datagram, and what follows from what the session made of it.

#include "common/SharedOutInterface/packet_trace.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_state.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

bool TeskQuicServer::processSocketDataIn(int fd, const net::IPEndPoint& /*self_address*/,
                                         const net::IPEndPoint& peer_address, char* data,
                                         int length) {
  LOG_IF(INFO, fd != sock_fd_) << Prefix(__func__) << "fd check error, quic server fd: " << sock_fd_
                               << " input fd: " << fd;
  CHECK(fd == sock_fd_);
  if (length <= 0) return !closed();

  // Nothing authenticates a public reset, and layer 1 faces the open network.
  if (IsLayerOne() && (data[0] & net::PACKET_PUBLIC_FLAGS_RST)) {
    SERVER_VLOG(1) << " recv public reset, discard it!";
    return true;
  }
  if (quic_session_state_ == PACKET_HOP_RECVED) {
    SERVER_LOG_STRANGER() << " drop recv_packet_number: 0x"
                          << Hex{net::get_packet_number_from_header(data, length)};
    return true;
  }
  if (closed()) {
    // A holder that has failed at its answer is about to go; the device's hello just behind that
    // answer opens its next connection.
    if (IsLayerOne() && standing_ == Standing::kUnproven && tag_host_id_ != 0) {
      ClearReserveBits(data);
      WaitBesideFirstPacket(peer_address, data, length);
    }
    return false;
  }

  ClearReserveBits(data);
  processSocketDataIn(peer_address, data, length);
  return !closed();
}

void TeskQuicServer::ClearReserveBits(char* data) { TeskQuicSeverEndPoint::ClearReserveBits(data); }

void TeskQuicServer::processSocketDataIn(const net::IPEndPoint& peer_address, const char* data,
                                         int length) {
  CheckRunOnQuicServerThread();
  if (stats_taken_.load(std::memory_order_relaxed)) RefreshStats();
  last_peer_address_ = peer_address;
  SERVER_VLOG(1) << "process udp packet from:" << peer_address.ToString()
                 << ", datalen: " << length;

  if (session_) {
    const bool after_hello = session_facts_.hello_accepted;
    net::QuicConnection* const connection = session_->connection();
    connection->ProcessUdpPacket(self_address_, peer_address,
                                 net::QuicEncryptedPacket(data, length));
    // A hello sent again says nothing that a recording of the attempt lacks.
    if (after_hello && connection->datagram_had_accepted_packet() &&
        connection->datagram_went_beyond_handshake()) {
      NoteHeardSinceHello();
    }
    TryFindClosingStream();
  } else if (IsLayerOne() && (awaiting_relay_answer_ || answer_judging_) && !authenticated()) {
    WaitBesideFirstPacket(peer_address, data, length);
  } else {
    SERVER_LOG_STRANGER() << "error: process udp packet from: " << peer_address.ToString()
                          << " ,datalen " << length << " ,but no session  host_id: 0x"
                          << Hex{tag_host_id_};
  }
  PostProcessingOfPacket(peer_address, data, length);
}

net::QuicConnectionStats TeskQuicServer::GetStat() {
  std::lock_guard lock(shared_lock_);
  stats_taken_ = true;
  return stats_;
}

void TeskQuicServer::RefreshStats() {
  const net::QuicConnectionStats* current =
      session_ ? &session_->connection()->GetStats() : nullptr;
  std::lock_guard lock(shared_lock_);
  if (current) stats_ = *current;
  stats_taken_ = false;
}

void TeskQuicServer::PostProcessingOfPacket(const net::IPEndPoint& peer_address, const char* data,
                                            int length) {
  switch (quic_session_state_) {
    case SESSION_GOOD:
      return PostProcessingForRecvHopUpdate(data, length);
    case SESSION_RESET:
      SetSessionState(SESSION_GOOD);
      return PostProcessingForReset(data, length);
    case PACKET_HOP_RECVED:
      return PostProcessingForPacketHop(peer_address, data, length);
    case BAD_PACKET_RECVED:
      SetSessionState(SESSION_GOOD);
      SERVER_VLOG(1) << " receive bad packet!";
      return;
    case SESSION_CLOSED:
      return;
  }
}

void TeskQuicServer::PostProcessingForRecvHopUpdate(const char* data, int length) {
  // Until a hello is accepted the last packet number is only what the first packet claimed, and a
  // hop stored from a forged one would lock the host out.
  if (!session_facts_.hello_accepted || ignores_hops()) return;

  const uint64_t last = session_->connection()->get_last_recv_packet_number();
  if (ParamQuicPacketHistory) {
    SERVER_LOG() << "recv_packet_number:" << net::get_packet_number_from_header(data, length)
                 << " last recv_packet_number:" << last << " data_len:" << length;
  }
  if (next_recv_hop >= last + net::kPacketNumberHopLead) return;

  const uint64_t hop = IncreaseNextRecvHop(last);
  if (IsLayerOne()) {
    engine_->Relay()->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{tag_host_id_, hop});
  } else if (!db()->SaveNextRecvHopInfo(conn_id_, hop)) {
    OnSaveDBError();
  }
}

uint64_t TeskQuicServer::IncreaseNextRecvHop(uint64_t current_packet_number) {
  next_recv_hop = net::HopAheadOf(current_packet_number, next_recv_hop);
  SERVER_LOG() << " increase next_recv_hop: 0x" << Hex{next_recv_hop} << " current_recv_number: 0x"
               << Hex{current_packet_number};
  return next_recv_hop;
}

// The client has started again, and is verified as if this were its first packet.
void TeskQuicServer::PostProcessingForPacketHop(const net::IPEndPoint& peer_address,
                                                const char* data, int length) {
  if (ignores_hops()) return;
  SERVER_LOG_STRANGER() << " quic_session_state_: PACKET_HOP_RECVED";
  // Asking the relay again costs what a newcomer's query costs, and is bounded with them. Without
  // room, or while addresses wait for it, the hop waits its turn under its address before anything
  // changes here, and comes back with a ticket.
  if (IsLayerOne() && engine_->Relay()) {
    std::optional<HostQueryTicket> ticket = endpoint_->TryReserveHostQuery(peer_address.address());
    if (!ticket) {
      SERVER_LOG_STRANGER()
          << " no room for another host query, the hop waits its turn, host_id: 0x"
          << Hex{tag_host_id_};
      if (!endpoint_->SendHopToWait(conn_id_, sock_fd_, self_address_, peer_address,
                                    net::QuicEncryptedPacket(data, length).Clone())) {
        SERVER_LOG_STRANGER() << " drop the hop, too many wait for the relay, host_id: 0x"
                              << Hex{tag_host_id_};
      }
      return SetSessionState(SESSION_GOOD);
    }
    host_query_ticket_ = std::move(*ticket);
  }
  RestartAtHop(peer_address, data, length);
}

void TeskQuicServer::SendHopTurn(HostQueryTicket ticket, const net::IPEndPoint& peer_address,
                                 net::QuicEncryptedPacket packet) {
  Post(FROM_HERE,
       [this, ticket = std::move(ticket), peer_address, packet = std::move(packet)]() mutable {
         // Closed, verifying another hop meanwhile, or restarted at this one since, as a copy of
         // the hop that waited under another address finds: the unspent ticket gives its place
         // back.
         if (closed() || !authenticated() || quic_session_state_ != SESSION_GOOD || !session_ ||
             !session_->connection()->StartsNextHop(
                 net::get_packet_number_from_header(packet.data(), packet.length()))) {
           return;
         }
         host_query_ticket_ = std::move(ticket);
         SetSessionState(PACKET_HOP_RECVED);
         RestartAtHop(peer_address, packet.data(), static_cast<int>(packet.length()));
       });
}

void TeskQuicServer::RestartAtHop(const net::IPEndPoint& peer_address, const char* data,
                                  int length) {
  // The host starts again, and is asked about afresh.
  if (IsLayerOne()) endpoint_->SendForgetAnswer(tag_host_id_);
  if (TeskQuicRelayEventHandle* relay = relay_events()) relay->DeleteRelayBufferData(tag_host_id_);
  DeleteQuicSession();

  HandleVerifyHostReq(
      self_address_, peer_address, conn_id_,
      std::make_unique<net::QuicEncryptedPacket>(net::QuicEncryptedPacket(data, length).Clone()));
  PostProcessingForRecvHopUpdate(data, length);
}

void TeskQuicServer::PostProcessingForReset(const char* data, int length) {
  SERVER_LOG_STRANGER() << " quic_session_state_: SESSION_RESET";
  evtResetMessageIn(PeekConnectionId(data, length), tag_host_id_);
}

void TeskQuicServer::evtResetMessageIn(uint64_t connection_id, uint32_t host_id) {
  if (closed()) return;
  SERVER_LOG_STRANGER() << "accessLog, host_id: 0x" << Hex{host_id}
                        << current_state_->GetStateName();
  current_state_->evtResetMessageIn(connection_id, host_id);
}
