#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client.h"

#include "byPassL1/tesk_quic_client_bypass_help.h"
#include "common/SharedOutInterface/tesk_base_network_layer.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_observer.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/connection_setup.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_connection_helper.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_connection.h"

using base::Hex;

namespace {

// The server opens the two streams that carry its own frames.
constexpr L1_SOCKET_TYPE kStreamsOpenedByClient[] = {
    CTRL_INDICATION_STREAM, L2_DATA_NORMAL_PRI_TYPE, L2_CONTROL_STREAM,
    L2_DATA_DATAGRAM_TYPE,  PADDING_STREAM,          PROTOCOL_MESSAGE_STREAM};

}  // namespace

std::ostream& operator<<(std::ostream& os, const TeskQuicClient::LogPrefix& prefix) {
  const TeskQuicClient& client = prefix.client;
  return os << "[" << client.WorkModeName() << "L" << client.layer_
            << "QUICCLIENT] connection_id = 0x" << Hex{client.connection_id_}
            << " , udp_fd: " << client.sock_fd_ << " " << prefix.operation << " , ";
}

TeskQuicClient::TeskQuicClient(uint64_t connection_id, int fd, TeskQuicClientEndPoint* endpoint)
    : pContainer_(endpoint),
      engine_(endpoint->getQuicEngine()),
      connection_id_(connection_id),
      layer_(engine_->getLayer()),
      helper_(std::make_unique<net::TeskQuicConnectionHelper>(engine_)),
      sock_fd_(fd),
      open_fd_(fd),
      key_exchange_manager_(std::make_unique<TeskQuicKeyExchangeManager>(
          TeskQuicKeyExchangeManager::WithPlaceholderKeys())),
      bypass_help_(std::make_unique<TeskQuicClientByPassHelp>(this)) {}

TeskQuicClient::~TeskQuicClient() {
  VLOG(0) << "TeskQuicClient::~TeskQuicClient";
  CHECK(!session_);
}

const char* TeskQuicClient::WorkModeName() const { return engine_->WorkModeName(); }

TESK_SOCKET_WORK_MODE TeskQuicClient::work_mode() const { return engine_->WorkMode(); }

kry::DatabaseServiceIf* TeskQuicClient::db() const { return engine_->db(); }

TeskBaseNetworkLayer* TeskQuicClient::network_layer() const {
  return engine_->GetTeskBaseNetworkLayer();
}

net::QuicConnection* TeskQuicClient::connection() const { return session_->connection(); }

net::TeskQuicPacketWriter* TeskQuicClient::writer() const {
  return net::TeskQuicPacketWriter::Of(connection());
}

lumoSocketNode* TeskQuicClient::GetLumoSocketNode() const {
  return engine_->getLumoSocketBase()->getLumoSocketbyQuicConnectionID(connection_id_);
}

bool TeskQuicClient::GetHasSlaveFlg() const {
  if (work_mode() != APP_CLIENT_MODE || !EnabledAppServerMultiHost()) return false;
  CHECK(tag_host_id_);
  return IsMasterHostId(tag_host_id_);
}

int TeskQuicClient::GetSocketFd() const {
  CHECK(sock_fd_);
  return sock_fd_;
}

net::IPEndPoint TeskQuicClient::GetSelfAddr() const {
  std::lock_guard lock(self_address_lock_);
  return self_address_;
}

void TeskQuicClient::SetSelfAddr(const net::IPEndPoint& address) {
  std::lock_guard lock(self_address_lock_);
  self_address_ = address;
}

base::MessageLoop* TeskQuicClient::GetMessageLoopByQuicFd() const {
  return GetMessageLoopByQuicFd(GetSocketFd());
}

base::MessageLoop* TeskQuicClient::GetMessageLoopByQuicFd(int fd) const {
  CHECK(fd);
  return engine_->low_socket_port()->get_runtime_loop(fd);
}

bool TeskQuicClient::CheckRunTime() const {
  const base::MessageLoop* const loop = GetMessageLoopByQuicFd();
  if (base::MessageLoop::current() == loop) return true;
  LOG(INFO) << "TeskQuicClient check running thread error ,connection_id = 0x"
            << Hex{connection_id_} << " socket_fd: " << sock_fd_
            << " current threadName: " << CurrentThreadName() << " it should on "
            << LoopThreadName(loop);
  CHECK(0 && "TeskQuicClient check running thread error ");
  return false;
}

void TeskQuicClient::RaiseEngineEvent(TESK_LAYER from, TESK_LAYER to,
                                      PROTOCOL_ENGINE_EVENT_TYPE event, void* data) {
  network_layer()->GetTeskQuicSocketSystem()->CoordinateEngineEvent(from, to, event, data);
}

// Creation.

void TeskQuicClient::SendEventCreateQuicConnection(const net::IPEndPoint& self_address,
                                                   const net::IPEndPoint& peer_address, int fd,
                                                   bool notify) {
  CHECK(GetMessageLoopByQuicFd(fd) == GetMessageLoopByQuicFd());
  auto create = [=, this] { HandleEventCreateQuicConnection(self_address, peer_address, fd); };
  if (notify) {
    RunOrPostAndNotify(FROM_HERE, std::move(create));
  } else {
    RunOrPost(FROM_HERE, std::move(create));
  }
}

void TeskQuicClient::HandleEventCreateQuicConnection(const net::IPEndPoint& self_address,
                                                     const net::IPEndPoint& peer_address, int fd) {
  SaveConnectionInfor(self_address, peer_address, fd);
  LOG(INFO) << "[" << WorkModeName() << "][ACCESS:L" << layer_ << "QUICCLIENT->QuicProtocol] , "
            << Prefix(__func__) << "IP: [" << self_address.ToString() << "->"
            << peer_address.ToString() << "] create QuicConnection";
  CreateNewQuicConnection();
}

void TeskQuicClient::SaveConnectionInfor(const net::IPEndPoint& self_address,
                                         const net::IPEndPoint& peer_address, int fd) {
  SetSelfAddr(self_address);
  peer_address_ = peer_address;
  sock_fd_ = fd;
}

void TeskQuicClient::CreateNewQuicConnection() {
  CheckRunTime();
  if (session_) resetSession();
  in_bypass_mode_ = false;
  VLOG_IF(0, net::UsesLargeInitialWindow(layer_))
      << __func__ << " , initial_flowcontrol_window = 128 k";

  session_ = net::MakeSession(engine_, helper_.get(), net::IS_CLIENT, connection_id_, self_address_,
                              peer_address_, net::MakeConnectionConfig(layer_));
  session_->EnableAutoTuneReceiveWindow();
  ApplySlaveIndex();
  SetConnectionTimeout(param_quic_handshake_timeout);
  observer_ = std::make_unique<TeskQuicClientObserver>(this);
  session_->AddObserver(observer_.get());

  writer()->SetSocketFd(sock_fd_);
  writer()->SetNextSendHop(next_send_hop_);
  engine_->epoll_proxy()->ResetUdpEvent(sock_fd_);
}

// A device has one link, whatever its id looks like.
void TeskQuicClient::ApplySlaveIndex() {
  const uint32_t index = work_mode() == UE_CLIENT_MODE ? 0 : HOST_ID_SLAVE_INDEX(tag_host_id_);
  connection()->SetConnectionSlaveIndex(static_cast<int32_t>(index));
}

// Streams.

void TeskQuicClient::reserveDataStream() {
  CheckRunTime();
  lumoSocketNode* const plumoSocketNode = GetLumoSocketNode();
  CHECK(plumoSocketNode);

  for (const L1_SOCKET_TYPE id : kStreamsOpenedByClient) {
    if (plumoSocketNode->GetStreamByStreamId(id) || session_->ExistStream(id)) continue;
    // Null when the server has closed the stream already.
    net::TeskQuicDataStream* const stream = session_->createNewStream(id);
    // A channel may write as soon as it is given its stream, and a failed write closes them all.
    if (!connection()->connected()) return;
    if (!stream) continue;
    reserved_streams_[id] = stream;
    VLOG(0) << __func__ << " ,  stream_id: " << id << " for ip: " << self_address_.ToString()
            << " slave index: " << connection()->GetConnectionSlaveIndex()
            << " On: " << WorkModeName();
  }

  if (!message_transfer_) {
    message_transfer_ = std::make_unique<ProtocolMessageTransfer>(plumoSocketNode);
    message_transfer_->RegisterMessageHandler(this);
  }
}

void TeskQuicClient::clearDataStream() {
  CheckRunTime();
  for (const auto& [id, stream] : reserved_streams_) {
    stream->registerTeskQuicDataNotify(nullptr);
    stream->registerTeskStreamDataCanWriteNotify(nullptr);
  }
  reserved_streams_.clear();
}

void TeskQuicClient::OnNewDataStreamCreated(net::TeskQuicDataStream* stream) {
  if (lumoSocketBase* registry = engine_->getLumoSocketBase()) {
    registry->bindLumoSocketDataStream(connection_id_, stream);
  }
}

void TeskQuicClient::OnResetStream(int stream_id) {
  VLOG(1) << "Stream is reset, stream_id: " << stream_id << " connection_id = 0x"
          << Hex{connection_id_};
  ForgetStream(stream_id);
}

void TeskQuicClient::OnClosedStream(int stream_id) {
  VLOG(1) << "Stream is closed, stream_id: " << stream_id << " connection_id = 0x"
          << Hex{connection_id_};
  ForgetStream(stream_id);
}

void TeskQuicClient::ForgetStream(int stream_id) {
  reserved_streams_.erase(stream_id);
  lumoSocketNode* const plumoSocketNode = GetLumoSocketNode();
  CHECK(plumoSocketNode && "lumoSocketNode is null");
  plumoSocketNode->OnStreamClosed(stream_id);
}

void TeskQuicClient::OnTryCloseStream(int stream_id) {
  VLOG(0) << "OnTryCloseStream message received stream_id: " << stream_id;
  if (!IsLayerTwo()) return;
  VLOG(0) << "OnTryCloseStream, waiting for the data of stream_id: " << stream_id;
  closing_streams_.Add(stream_id);
}

void TeskQuicClient::OnCongestionWindowChange(uint64_t max_bytes_in_flight) {
  VLOG(2) << "TeskQuicClient:OnCongestionWindowChange, max_bytes_in_flight: "
          << max_bytes_in_flight;
  if (lumoSocketNode* node = GetLumoSocketNode()) {
    node->OnCongestionWindowChange(max_bytes_in_flight);
  }
}
