#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"

#include "base/rand_util.h"
#include "byPassL1/tesk_quic_server_bypass_help.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_observer.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_state.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "include/orvel/semaphore.h"
#include "net/quic/quic_config.h"

using base::Hex;

uint32_t TeskQuicServer::NewTransactionId() { return static_cast<uint32_t>(base::RandUint64()); }

std::ostream& operator<<(std::ostream& os, const TeskQuicServer::LogPrefix& prefix) {
  const TeskQuicServer& server = prefix.server;
  return os << "[" << server.WorkModeName() << "] [L" << server.GetLayer() << " connection_id = 0x"
            << Hex{server.connection_id()} << "]  node_id: 0x" << Hex{server.GetLumoNodeID()}
            << ", udp_fd: " << server.GetSocketFd() << " " << prefix.operation << " , ";
}

TeskQuicServer::TeskQuicServer(TeskQuicSeverEndPoint* endpoint, int sock_fd, uint64_t connection_id)
    : endpoint_(endpoint),
      engine_(endpoint->getQuicEngine()),
      sock_fd_(sock_fd),
      layer_(engine_->getLayer()),
      conn_id_(connection_id),
      loop_(GetMessageLoopByQuicFd()),
      thread_index_(QuicThreadPoolGetIndexByLoop(loop_)),
      key_exchange_manager_(std::make_unique<TeskQuicKeyExchangeManager>(
          TeskQuicKeyExchangeManager::WithPlaceholderKeys())),
      bypass_help_(std::make_unique<TeskQuicServerByPassHelp>(this)) {
  InitQuicServerState();
}

TeskQuicServer::~TeskQuicServer() {
  quic_session_state_ = SESSION_CLOSED;
  SERVER_VLOG(1) << "self: " << self_address_.ToString();
  EmptyQueue();
  CHECK(session_ == nullptr);
}

void TeskQuicServer::InitQuicServerState() {
  SERVER_VLOG(1);
  setup_state_ = std::make_shared<TeskQuicServerStateSetup>(this);
  active_state_ = std::make_shared<TeskQuicServerStateActive>(this);
  resume_state_ = std::make_shared<TeskQuicServerStateResume>(this);
  current_state_ = setup_state_;
}

base::MessageLoop* TeskQuicServer::GetMessageLoopByQuicFd() const {
  CHECK(sock_fd_);
  return engine_->low_socket_port()->get_runtime_loop(sock_fd_);
}

bool TeskQuicServer::CheckRunOnQuicServerThread() const {
  if (base::MessageLoop::current() == loop_) return true;
  LOG(INFO) << Prefix(__func__)
            << "TeskQuicServer check running thread error socket_fd: " << sock_fd_
            << " current threadName: " << CurrentThreadName() << " it should on "
            << LoopThreadName(loop_);
  CHECK(0 && "TeskQuicServer check running thread error ");
  return true;
}

const char* TeskQuicServer::WorkModeName() const { return engine_->WorkModeName(); }

LumoSocketLowPort* TeskQuicServer::GetLayerTwoPort() const {
  return IsLayerTwo() ? engine_->container()->LumoSocketPort() : nullptr;
}

kry::DatabaseServiceIf* TeskQuicServer::db() const { return engine_->db(); }

TeskQuicRelayEventHandle* TeskQuicServer::relay_events() const {
  TeskRelay* relay = engine_->Relay();
  return relay ? relay->GetRelayEvtHandle() : nullptr;
}

HostQueryBudget* TeskQuicServer::host_query_budget() const {
  TeskRelay* relay = engine_->Relay();
  return relay ? &relay->GetRelayCtrl()->host_query_budget() : nullptr;
}

LogItem* TeskQuicServer::GetSignalLog() { return &g_LogQuicServer; }

net::IPEndPoint TeskQuicServer::remtoe_addr() const {
  std::lock_guard lock(shared_lock_);
  return peer_address_;
}

void TeskQuicServer::GetJWSKeyPair(const std::string& key_id, std::string& first,
                                   std::string& second, uint32_t& value) {
  endpoint_->GetJWSKeyPair(key_id, first, second, value);
}

void TeskQuicServer::SetSessionState(SessionState state) {
  if (!closed()) quic_session_state_ = state;
}

void TeskQuicServer::Count(EndpointCounterIndex counter) {
  endpoint_->AddCounter(thread_index_, counter, 1);
}

net::TeskQuicSession* TeskQuicServer::CreateNewQuicConnection(const net::IPEndPoint& self_address,
                                                              const net::IPEndPoint& peer_address) {
  // The previous session's alarms and clock belong to the previous helper.
  DeleteQuicSession();
  helper_ = std::make_unique<net::TeskQuicConnectionHelper>(engine_);

  session_ = net::MakeSession(engine_, helper_.get(), net::IS_SERVER, conn_id_, self_address,
                              peer_address, MakeConfig());
  net::QuicConnection* connection = session_->connection();
  observer_ = std::make_unique<TeskQuicServerObserver>(this);
  session_->AddObserver(observer_.get());

  const uint64_t connection_id = connection->connection_id();
  CHECK(connection_id == conn_id_);
  net::TeskQuicPacketWriter* writer = net::TeskQuicPacketWriter::Of(connection);
  writer->SetSocketFd(sock_fd_);
  writer->SetTagHostId(static_cast<int>(tag_host_id_));
  writer->SetNextSendHop(next_send_hop);
  engine_->epoll_proxy()->ResetUdpEvent(sock_fd_);

  if (IsLayerTwo()) ReadKeyFromDb(conn_id_);
  InstallInitialDecrypters();
  SetConnectionInitTimeout(int64_t{2} * param_quic_connection_timeout);
  return session_.get();
}

net::QuicConfig TeskQuicServer::MakeConfig() const {
  if (net::UsesLargeInitialWindow(layer_)) SERVER_LOG() << ", initial_flowcontrol_window = 128k";
  net::QuicConfig config = net::MakeConnectionConfig(layer_);
  config.SetInitialReceivedConnectionOptions({net::kAFCW});
  return config;
}

void TeskQuicServer::SessionReset(bool rebuild) {
  SetDataStreamAvaliable(false);
  if (observer_) {
    session_->RemoveObserver(observer_.get());
    observer_.reset();
  }
  connection_option_ = nullptr;
  // Before the rebuild: the channels let go of the streams while those still exist.
  if (node_) node_->reset(self_address_, peer_address_);
  if (rebuild) CreateNewQuicConnection(self_address_, peer_address_);
}

void TeskQuicServer::DeleteQuicSession() {
  if (!session_) return;
  if (observer_) SessionReset(false);
  reserved_streams_.fill(nullptr);
  m_list_closeStream_.Clear();
  session_facts_ = {};
  session_.reset();
}

void TeskQuicServer::EmptyQueue() {
  SERVER_VLOG(1) << "start empty queue, "
                 << " queue size: " << buffered_packets_.size();
  while (!buffered_packets_.empty()) buffered_packets_.pop();
  SERVER_VLOG(1) << " finished";
}

void TeskQuicServer::ReleaseContext() { SERVER_VLOG(1); }

void TeskQuicServer::SendDeleteRequest(QC_ERROR_TYPE cause) {
  SERVER_LOG() << "accessLog reason: " << cause;
  Post(FROM_HERE, [this, cause] { onEvtConnectClosed(static_cast<int>(cause)); });
}

bool TeskQuicServer::CloseUnlessEstablished() {
  Standing standing = Standing::kUnproven;
  if (!standing_.compare_exchange_strong(standing, Standing::kDisplaced)) return !IsEstablished();
  SendDeleteRequest(kQcHandshakeFailed);
  return true;
}

bool TeskQuicServer::CloseUnlessHeardSinceHello() {
  Standing standing = Standing::kAuthenticated;
  if (!standing_.compare_exchange_strong(standing, Standing::kDisplaced)) return false;
  SERVER_LOG() << "accessLog nothing came under the keys since the hello, the host's later attempt "
                  "takes its place";
  SendDeleteRequest(kQcHandshakeFailed);
  return true;
}

void TeskQuicServer::NoteHeardSinceHello() {
  Standing standing = Standing::kAuthenticated;
  if (standing_.compare_exchange_strong(standing, Standing::kHeard)) {
    endpoint_->SendHeardSinceHello(conn_id_, sock_fd_);
  }
}

void TeskQuicServer::onEvtConnectClosed(int cause) {
  const uint32_t host_id = tag_host_id_;
  if (closed()) {
    SERVER_LOG() << "already closed! tag_host_id: 0x" << Hex{host_id};
    return;
  }
  SERVER_LOG() << "accessLog tag_host_id: 0x" << Hex{host_id};
  quic_session_state_ = SESSION_CLOSED;
  awaiting_relay_answer_ = false;
  SetDataStreamAvaliable(false);
  if (host_query_alarm_) host_query_alarm_->Cancel();
  if (IsLayerOne() && host_id != 0) endpoint_->NotifyHostPrepareDelete(host_id, sock_fd_);

  // The caller may be the session, or the relay in the middle of this host's buffered data, so
  // neither the session nor the binding can go yet.
  Post(FROM_HERE,
       [this, host_id, cause] { WaitProtocolCloseFinishedNotify(conn_id_, host_id, cause); });
}

void TeskQuicServer::WaitProtocolCloseFinishedNotify(uint64_t connection_id, uint32_t host_id,
                                                     int cause) {
  if (connection_id != conn_id_) {
    SERVER_LOG() << "accessLog error, quic server id: " << connection_id << " connection_id = 0x"
                 << Hex{conn_id_} << " host_id: 0x" << Hex{host_id} << " tag_host_id: 0x"
                 << Hex{tag_host_id_};
    return;
  }
  SERVER_LOG() << "accessLog quic server id: " << connection_id << " host_id: 0x" << Hex{host_id}
               << " tag_host_id: 0x" << Hex{tag_host_id_};

  if (IsLayerTwo()) StopLayerOneByPassMode();
  DeleteQuicSession();
  RemoveNode();
  first_packet_.reset();

  if (IsLayerOne()) CountClose(cause);
  if (TeskQuicRelayEventHandle* relay = relay_events()) {
    relay->SendDeleteHostReq(tag_host_id_, relay_delete_cause_, conn_id_, sock_fd_);
  }
  endpoint_->SendEvtClosed(conn_id_, static_cast<uint32_t>(cause), sock_fd_);
}

void TeskQuicServer::CountClose(int cause) {
  if (cause == net::QUIC_CONNECTION_TIMED_OUT) {
    Count(engine_->WorkMode() == FRONT_GATEWAY_MODE ? kEndpointFgwConnectionTimeout
                                                    : kEndpointBgwConnectionTimeout);
  } else if (cause == kQcInvalidHost) {
    Count(kEndpointInvalidPacket);
  }
}

void TeskQuicServer::StartSyncWaiting(const char* name, kry::semaphore* semaphore) {
  VLOG(0) << Prefix(__func__) << " " << name;
  if (semaphore) sync_waiting_semaphores_.push_back(semaphore);
}

void TeskQuicServer::ReleaseSyncWaiting(const char* name) {
  VLOG_IF(0, authenticated() || WITHIN_STRANGER_LOG_RATE()) << Prefix(__func__) << " " << name;
  for (kry::semaphore* semaphore : std::exchange(sync_waiting_semaphores_, {})) semaphore->signal();
}
