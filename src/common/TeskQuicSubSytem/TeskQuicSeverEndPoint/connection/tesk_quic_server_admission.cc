// Host verification: whether a first packet gets a session, and from which packet numbers.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_state.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/timer/quic_alarm_implement.h"
#include "common/dbservice/database_service_if.h"
#include "common/util/parameters.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

namespace {

// The first packets of the hop were lost.
constexpr char kLateHello[] = " Packet number of CHLO is not a initial hop number!";
constexpr char kLateHelloOfNormalHost[] = "Packet number of CHLO is not a initial hop number!";

std::ostream& operator<<(std::ostream& os, const evtHostQueryRsp& answer) {
  return os << " transaction_id=" << answer.transaction_id << " host_id: 0x" << Hex{answer.host_id}
            << " result: " << answer.host_state << " err: " << answer.error << " next_send_hop: 0x"
            << Hex{answer.next_send_hop} << " next_recv_hop: " << answer.next_recv_hop
            << " master_key_length: " << answer.master_key_len
            << " transport_key_length: " << answer.transport_key_len
            << " auth_key_length: " << answer.auth_key_len
            << " cipher_suite_length: " << answer.cipher_suite_len
            << " remain_valid_time: " << answer.key_remain_time;
}

}  // namespace

void TeskQuicServer::SendVerifyHostReq(const net::IPEndPoint& self_address,
                                       const net::IPEndPoint& peer_address, uint64_t connection_id,
                                       PacketPtr packet) {
  SendVerifyHostReq(self_address, peer_address, connection_id, std::move(packet), nullptr);
}

void TeskQuicServer::SendVerifyHostReq(const net::IPEndPoint& self_address,
                                       const net::IPEndPoint& peer_address, uint64_t connection_id,
                                       PacketPtr packet, std::unique_ptr<evtHostQueryRsp> answer) {
  if (IsLayerOne()) awaiting_relay_answer_ = true;
  Post(FROM_HERE, [=, this, packet = std::move(packet), answer = std::move(answer)]() mutable {
    HandleVerifyHostReq(self_address, peer_address, connection_id, std::move(packet),
                        std::move(answer));
  });
}

void TeskQuicServer::HandleVerifyHostReq(const net::IPEndPoint& self_address,
                                         const net::IPEndPoint& peer_address,
                                         uint64_t connection_id, PacketPtr packet,
                                         std::unique_ptr<evtHostQueryRsp> answer) {
  if (closed()) return;
  StoreAddresses(self_address, peer_address, connection_id);
  first_packet_ = std::move(packet);
  if (IsLayerOne() && answer) return TakeOverHost(std::move(answer));
  if (IsLayerOne()) return QueryHostAtRelay();
  if (IsLayerTwo()) return VerifyHostAgainstStore();
  CHECK(0 && "unkown layer");
}

// The predecessor has given the binding up already, so that this one can take it.
void TeskQuicServer::TakeOverHost(std::unique_ptr<evtHostQueryRsp> answer) {
  TeskQuicRelayEventHandle* relay = relay_events();
  if (relay) tag_host_id_ = HostIdOfConnection(conn_id_, engine_->WorkMode());
  if (!relay || tag_host_id_ != answer->host_id ||
      !relay->BindHostId_ConnectionID(conn_id_, tag_host_id_, this)) {
    SERVER_LOG() << "cannot take over host_id: 0x" << Hex{tag_host_id_};
    return FailProcessingOfQueryHostResponse(kQcInvalidHost);
  }
  SERVER_LOG() << "takes over host_id: 0x" << Hex{tag_host_id_} << " with its relay answer";
  host_query_transaction_id_ = answer->transaction_id;
  answer_is_kept_ = true;
  ProcessRelayQueryHostResponse(answer.get());
  answer_is_kept_ = false;
}

void TeskQuicServer::StoreAddresses(const net::IPEndPoint& self_address,
                                    const net::IPEndPoint& peer_address, uint64_t connection_id) {
  CHECK(connection_id == conn_id_);
  self_address_ = self_address;
  pending_self_address_ = self_address;
  std::lock_guard lock(shared_lock_);
  peer_address_ = peer_address;
}

void TeskQuicServer::QueryHostAtRelay() {
  // Only a gateway has a relay to ask. Elsewhere the host id stays 0, which is refused.
  TeskQuicRelayEventHandle* relay = relay_events();
  if (relay) tag_host_id_ = HostIdOfConnection(conn_id_, engine_->WorkMode());
  const uint32_t host_id = tag_host_id_;
  SERVER_VLOG(1) << " host_id: 0x" << Hex{host_id};

  // The answer finds its way back through the binding.
  if (host_id == 0 || !relay->BindHostId_ConnectionID(conn_id_, host_id, this)) {
    SERVER_LOG() << "invalid host! host_id: 0x" << Hex{host_id};
    return FailProcessingOfQueryHostResponse(kQcInvalidHost);
  }

  host_query_transaction_id_ = NewTransactionId();
  const QueryHostReq query{host_id, host_query_transaction_id_};
  // The budget started timing the query when it gave the ticket out, which may have been long ago
  // for a thread as busy as this one can be.
  const std::optional<std::chrono::steady_clock::duration> patience =
      host_query_ticket_.Spend(host_id, host_query_transaction_id_);
  if (!patience) {
    SERVER_LOG() << "host query ran out of patience before it was asked, host_id: 0x"
                 << Hex{host_id};
    return GiveUpOnRelay();
  }
  relay->StartHostQueryRequest(&query);
  StartHostQueryAlarm(*patience);
}

class TeskQuicServer::HostQueryTimeout : public net::QuicAlarm::Delegate {
 public:
  explicit HostQueryTimeout(TeskQuicServer* server) : server_(server) {}

  net::QuicTime OnAlarm() override { return server_->OnHostQueryAlarm(); }

 private:
  TeskQuicServer* const server_;
};

namespace {

net::QuicTime::Delta DeltaOf(std::chrono::steady_clock::duration duration) {
  return net::QuicTime::Delta::FromMicroseconds(
      std::chrono::duration_cast<std::chrono::microseconds>(duration).count());
}

}  // namespace

void TeskQuicServer::StartHostQueryAlarm(std::chrono::steady_clock::duration patience) {
  host_query_alarm_ =
      std::make_unique<QuicAlarmImplement>(std::make_unique<HostQueryTimeout>(this), &clock_,
                                           "host_query", /*is_client=*/false, conn_id_, layer_);
  host_query_alarm_->Set(clock_.Now() + DeltaOf(patience));
}

// Should the budget still count the query, its clock has not reached the deadline yet.
net::QuicTime TeskQuicServer::OnHostQueryAlarm() {
  HostQueryBudget* const budget = host_query_budget();
  const std::optional<std::chrono::steady_clock::duration> left =
      budget ? budget->TimeLeft(tag_host_id_, host_query_transaction_id_) : std::nullopt;
  return left ? clock_.Now() + DeltaOf(*left) : net::QuicTime::Zero();
}

void TeskQuicServer::SendHostQueryExpired(uint32_t transaction_id) {
  Post(FROM_HERE, [this, transaction_id] {
    if (closed() || !host_query_alarm_ || transaction_id != host_query_transaction_id_) return;
    SERVER_LOG() << "no answer from the relay, host_id: 0x" << Hex{tag_host_id_};
    GiveUpOnRelay();
  });
}

void TeskQuicServer::GiveUpOnRelay() {
  host_query_alarm_.reset();
  FailProcessingOfQueryHostResponse(kQcUnknownHostState);
}

bool TeskQuicServer::ProcessRelayQueryHostResponse(const evtHostQueryRsp* answer) {
  SERVER_LOG() << "accessLog TeskQuicServer::ProcessRelayQueryHostResponse, " << *answer;
  if (answer->transaction_id != host_query_transaction_id_) {
    SERVER_LOG() << "drop query response since transaction id mismatch, current transaction_id:"
                 << host_query_transaction_id_
                 << " incoming transaction_id:" << answer->transaction_id;
    return false;
  }
  if (!first_packet_ || answer_judging_) {
    SERVER_LOG() << "drop repeated query response";
    return false;
  }
  host_query_alarm_.reset();
  awaiting_relay_answer_ = false;
  SaveQueryHostResponse(answer);
  // Only a host that is to be admitted is worth a newcomer's keys.
  const bool admits = host_state() == kHostNormal || host_state() == kHostDeleted ||
                      host_state() == kHostInsufficientBalance;
  const bool first_admission = admits && !authenticated();
  // The endpoint judges the host's later first packets by it, whatever becomes of this connection,
  // and what came before it, which may hold the device's latest attempt.
  if (first_admission && !answer_is_kept_) {
    answer_judging_ = true;
    AdmissionBook::Proof proof = OwnProof();
    first_packet_proves_ = proof.Proves(*first_packet_);
    endpoint_->SendAnswerReached(
        conn_id_, sock_fd_, std::make_unique<evtHostQueryRsp>(*answer), std::move(proof),
        first_packet_proves_ ? std::optional(FirstPacketNumber()) : std::nullopt);
    return false;
  }
  return JudgeFirstPacket(first_admission);
}

void TeskQuicServer::SendAnswerJudged(std::unique_ptr<Newcomer> later) {
  Post(FROM_HERE,
       [this, later = std::move(later)]() mutable { HandleAnswerJudged(std::move(later)); });
}

void TeskQuicServer::HandleAnswerJudged(std::unique_ptr<Newcomer> later) {
  answer_judging_ = false;
  // A newcomer may have displaced this connection meanwhile; its close is on its way.
  if (closed() || standing_ != Standing::kUnproven || !first_packet_) return;
  // The endpoint hands on one that proves the host only in place of a first packet that does not.
  if (later) {
    SERVER_LOG_RATIONED() << "first packet taken from " << later->peer_address.ToString()
                          << " instead of " << peer_address_.ToString();
    first_packet_ = std::move(later->packet);
    first_packet_proves_ = true;
    StoreAddresses(pending_self_address_, later->peer_address, conn_id_);
  }
  JudgeFirstPacket(/*first_admission=*/true, first_packet_proves_);
}

bool TeskQuicServer::JudgeFirstPacket(bool first_admission, std::optional<bool> proven) {
  const uint64_t packet_number = FirstPacketNumber();
  SERVER_VLOG(1) << " recv_packet_number:" << packet_number
                 << " next_recv_hop from relay:" << next_recv_hop;
  if (!net::IsPacketNumberHop(packet_number, next_recv_hop)) {
    SERVER_LOG() << "received packet number mismatch with next_recv_hop from relay! "
                 << " host_id: 0x" << Hex{tag_host_id_} << " recv_packet_number: " << packet_number
                 << " next_recv_hop: 0x" << Hex{next_recv_hop};
    FailProcessingOfQueryHostResponse(kQcHopMismatch);
    return false;
  }
  // Nobody who lacks the host's keys gets a session to wait in. A host that has authenticated keeps
  // its connection, as a hop's first packet is judged by the session itself.
  if (first_admission && !(proven ? *proven : ProvesHost(*first_packet_))) {
    SERVER_LOG() << "first packet does not open with the keys of host_id: 0x" << Hex{tag_host_id_};
    FailProcessingOfQueryHostResponse(kQcAuthenticationFailed);
    return false;
  }
  return ActOnHostState();
}

// Anyone can send junk under a device's connection id, which is on the wire in every packet, and
// be first with it; the device's own hello then arrives here.
void TeskQuicServer::WaitBesideFirstPacket(const net::IPEndPoint& peer_address, const char* data,
                                           int length) {
  if (!endpoint_->SendDatagramBeside(conn_id_, sock_fd_,
                                     {pending_self_address_,
                                      peer_address,
                                      conn_id_,
                                      std::make_unique<net::QuicEncryptedPacket>(
                                          net::QuicEncryptedPacket(data, length).Clone()),
                                      {}})) {
    SERVER_LOG_STRANGER() << "drop datagram from " << peer_address.ToString()
                          << ", too many wait for the relay, host_id: 0x" << Hex{tag_host_id_};
  }
}

AdmissionBook::Proof TeskQuicServer::OwnProof() const {
  return {HostKeys::Of(*key_exchange_manager_), next_recv_hop};
}

bool TeskQuicServer::ProvesHost(const net::QuicEncryptedPacket& packet) const {
  return OwnProof().Proves(packet);
}

void TeskQuicServer::SaveQueryHostResponse(const evtHostQueryRsp* answer) {
  next_send_hop = std::max(next_send_hop, answer->next_send_hop);
  next_recv_hop = answer->next_recv_hop;
  host_state_ = HostState{answer->host_state};
  key_exchange_manager_->SaveKeyFromRelay(answer->key_buffer.data(), answer->master_key_len,
                                          answer->transport_key_len, answer->auth_key_len,
                                          answer->key_remain_time, answer->cipher_suite_len);
  if (ignore_recv_number) {
    SERVER_VLOG(1) << " ignore next_recv_hop:" << next_recv_hop << " from relay, set it to 0.";
    next_recv_hop = 0;
  }
}

// Deleted and unpaid hosts get a session, so that the answer to their hello can tell them why.
bool TeskQuicServer::ActOnHostState() {
  const Hex host_id{tag_host_id_};
  switch (host_state()) {
    case kHostNormal:
      AdmitAtHop(kLateHelloOfNormalHost);
      return true;
    case kHostDeleted:
      SERVER_LOG() << " deleted host! host_id: 0x" << host_id;
      AdmitAtHop(kLateHello);
      return false;
    case kHostInsufficientBalance:
      SERVER_LOG() << " insufficient balance host! host_id: 0x" << host_id;
      AdmitAtHop(kLateHello);
      return false;
    case kHostInvalid:
      SERVER_LOG() << "invalid host! host_id: 0x" << host_id;
      FailProcessingOfQueryHostResponse(kQcInvalidHost);
      return false;
  }
  SERVER_LOG() << " unknown host state:" << host_state() << " host_id: 0x" << host_id;
  FailProcessingOfQueryHostResponse(kQcUnknownHostState);
  return false;
}

void TeskQuicServer::VerifyHostAgainstStore() {
  tag_host_id_ = HostIdInConnectionId(conn_id_);
  if (IsRestorableHost()) {
    return HanderNewConnectionIn(pending_self_address_, peer_address_, conn_id_,
                                 std::move(first_packet_));
  }

  ReadHopFromDb(conn_id_);
  const uint64_t packet_number = FirstPacketNumber();
  SERVER_VLOG(1) << " recv_packet_number:" << packet_number
                 << " next_recv_hop from database:" << next_recv_hop;
  if (net::IsPacketNumberHop(packet_number, next_recv_hop)) return AdmitAtHop(kLateHello);

  SERVER_LOG() << " received packet number mismatch with next_recv_hop from relay! "
               << " host_id: 0x" << Hex{tag_host_id_} << " recv_packet_number: 0x"
               << Hex{packet_number} << " next_recv_hop: 0x" << Hex{next_recv_hop};
  FailProcessingOfQueryHostResponse(kQcHopMismatch);
}

void TeskQuicServer::ReadHopFromDb(uint64_t connection_id) {
  NextHopInfo stored;
  if (db()->GetNextHopInfo(connection_id, stored) == kry::DatabaseServiceIf::kFailure) {
    SERVER_LOG() << " GetNextHopInfo failed.";
  } else {
    SERVER_VLOG(1) << " GetNextHopInfo succeeded."
                   << " next_send_hop:" << stored.next_send_hop
                   << " next_recv_hop:" << stored.next_recv_hop;
    next_send_hop = std::max(next_send_hop, stored.next_send_hop);
    next_recv_hop = stored.next_recv_hop;
  }
  if (ignore_recv_number) {
    SERVER_VLOG(1) << "ignore next_recv_hop:" << next_recv_hop << " from database, set it to 0.";
    next_recv_hop = 0;
  }
}

void TeskQuicServer::ReadKeyFromDb(uint64_t connection_id) {
  key_exchange_manager_->ReadKeyFromDB(connection_id, db());
  SERVER_LOG() << " finished. key remain time: 0x"
               << Hex{static_cast<uint64_t>(key_exchange_manager_->GetKeyRemainTimeUntilNow())};
}

void TeskQuicServer::OnSaveDBError() {
  SERVER_LOG();
  if (TeskBaseNetworkLayer* layer = engine_->GetTeskBaseNetworkLayer()) layer->OnSaveDBError(0);
}

uint64_t TeskQuicServer::FirstPacketNumber() const {
  return net::get_packet_number_from_header(first_packet_->data(), first_packet_->length());
}

void TeskQuicServer::AdmitAtHop(const char* late_hello_warning) {
  const uint64_t packet_number = FirstPacketNumber();
  const uint64_t position = packet_number % net::kPacketNumberHopSize;
  if (position != 1) SERVER_LOG() << late_hello_warning << " recv_packet_number:" << packet_number;
  HanderNewConnectionInWithHopNumber(pending_self_address_, peer_address_, conn_id_,
                                     std::move(first_packet_), next_send_hop,
                                     packet_number - position);
}

void TeskQuicServer::SendReqNewConnectionIn(const net::IPEndPoint& self_address,
                                            const net::IPEndPoint& peer_address,
                                            uint64_t connection_id, PacketPtr packet) {
  RunOrPost(FROM_HERE, [=, this, packet = std::move(packet)]() mutable {
    if (closed()) return;
    HanderNewConnectionIn(self_address, peer_address, connection_id, std::move(packet));
  });
}

void TeskQuicServer::HanderNewConnectionIn(const net::IPEndPoint& self_address,
                                           const net::IPEndPoint& peer_address,
                                           uint64_t connection_id, PacketPtr packet) {
  StoreAddresses(self_address, peer_address, connection_id);
  net::QuicConnection* connection =
      CreateNewQuicConnection(self_address, peer_address)->connection();
  SERVER_LOG() << "accessLog from : " << peer_address.ToString() << ", fd_: " << sock_fd_;
  connection->ProcessUdpPacket(self_address, peer_address, *packet);
}

void TeskQuicServer::HanderNewConnectionInWithHopNumber(const net::IPEndPoint& self_address,
                                                        const net::IPEndPoint& peer_address,
                                                        uint64_t connection_id, PacketPtr packet,
                                                        uint64_t send_hop, uint64_t recv_hop_base) {
  StoreAddresses(self_address, peer_address, connection_id);
  net::QuicConnection* connection =
      CreateNewQuicConnection(self_address, peer_address)->connection();
  SERVER_LOG() << " accessLog IsMaster: " << (IsMasterHostId(tag_host_id_) ? "True" : "False")
               << " SlaveIndex: " << HOST_ID_SLAVE_INDEX(tag_host_id_)
               << " from : " << peer_address.ToString() << ", fd_: " << sock_fd_;

  connection->reset_send_packet_number(send_hop);
  connection->reset_recv_packet_number(recv_hop_base);
  connection->ProcessUdpPacket(self_address, peer_address, *packet);

  if (quic_session_state_ == PACKET_HOP_RECVED) {
    SetSessionState(SESSION_GOOD);
    SERVER_LOG() << "warning in quic session state, force to change state from PACKET_HOP_RECVED "
                    "to SESSION_GOOD!";
  }
  const net::QuicConnectionStats& stats = connection->GetStats();
  if (stats.packets_received != stats.packets_processed) SERVER_LOG() << " warning: access error";
}

// There is no session, so the client hears nothing.
void TeskQuicServer::FailProcessingOfQueryHostResponse(QC_ERROR_TYPE cause) {
  if (!closed()) relay_delete_cause_ = RELAY_HOST_DELETE_QUERY_FAILED;
  onEvtConnectClosed(static_cast<int>(cause));
}

bool TeskQuicServer::VerifyL1HostQueryKey(const char* key_text, int /*length*/) {
  TeskConnectionOption* options = getTeskConnectionOption();
  if (!options || !options->IsSetting(TESK_TAG_HOST_ID) ||
      !options->IsSetting(TESK_TAG_L1_VERIFY_HOST_ID)) {
    return false;
  }
  const uint64_t key = std::strtoull(key_text, nullptr, 16);
  SERVER_LOG() << " key: (not shown)";
  return options->GetUint32(TESK_TAG_L1_VERIFY_HOST_ID) ==
         (options->GetUint32(TESK_TAG_HOST_ID) & key);
}

void TeskQuicServer::evtL1RelayHostQueryNotify(uint64_t connection_id, bool ok,
                                               QC_ERROR_TYPE cause) {
  SERVER_LOG() << "accessLog state: " << current_state_->GetStateName();
  current_state_->evtL1RelayHostQueryNotify(connection_id, ok, cause);
}
