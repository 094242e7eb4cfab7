// The resets, and the roads that end a session or the client.

#include <optional>
#include <string>

#include "byPassL1/nat_hole_log.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_internal.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_observer.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/protocol_message_transfer.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/framing/quic_framer.h"

using base::Hex;

namespace {

const char* ResetTypeName(CLIENT_RESET_TYPE type) {
  switch (type) {
    case kResetProtocolAndUdp:
      return "kResetProtocolAndUdp";
    case kResetProtocol:
      return "kResetProtocol";
    case kResetUdp:
      return "kResetUdp";
    default:
      return "UNKNOWN";
  }
}

}  // namespace

// The descriptor.

void TeskQuicClient::CloseDescriptor() {
  const int fd = std::exchange(open_fd_, 0);
  if (fd == 0) return;
  engine_->epoll_proxy()->DisabledUdpEvent(fd);
  engine_->epoll_proxy()->CloseEndpoint(fd);
}

void TeskQuicClient::OnEvtUdpSocketDown() {
  CheckRunTime();
  if (!session_) return;
  CLIENT_LOG() << " set write block, host_id: 0x" << Hex{tag_host_id_};
  writer()->SetWriteBlock();
}

void TeskQuicClient::OnEvtUdpSocketUp() {
  CheckRunTime();
  if (!session_ || !writer()->IsWriteBlocked()) return;
  CLIENT_LOG() << " set write unblock, host_id: 0x" << Hex{tag_host_id_};
  writer()->SetWritable();
  connection()->OnCanWrite();
}

// Resets.

void TeskQuicClient::SendEventResetQuicConnection(CLIENT_RESET_TYPE type,
                                                  const net::IPEndPoint& self_address,
                                                  const net::IPEndPoint& peer_address, int new_fd) {
  RunOrPostAndNotify(FROM_HERE, [=, this] {
    HandleEventResetQuicConnection(type, self_address, peer_address, new_fd);
  });
  WaitingConnectionCreate();
}

void TeskQuicClient::HandleEventResetQuicConnection(CLIENT_RESET_TYPE type,
                                                    const net::IPEndPoint& self_address,
                                                    const net::IPEndPoint& peer_address,
                                                    int new_fd) {
  CLIENT_LOG() << "reset QuicConnection, host_id: 0x" << Hex{tag_host_id_}
               << ", reset type:  " << ResetTypeName(type) << " new_sock_fd: " << new_fd;
  CheckRunTime();
  SaveConnectionInfor(self_address, peer_address, new_fd);
  if (type == kResetProtocolAndUdp || type == kResetProtocol) RebuildConnection();
  if (type == kResetUdp) ResumeOnNewSocket();
}

void TeskQuicClient::RebuildConnection() {
  uint32_t host_id = tag_host_id_;
  uint64_t connection_id = connection_id_;
  void* const subject = IsLayerOne() ? static_cast<void*>(&host_id) : &connection_id;
  RaiseEngineEvent(static_cast<TESK_LAYER>(layer_), TESK_LAYER_2, kEngineEventConnectionDown,
                   subject);

  resetSession();
  CreateNewQuicConnection();
  ReadHopFromDb(connection_id_);
  ReadKeyFromDb(connection_id_);
  // The answer that an interrupted rotation waits for went with the old session.
  key_exchange_manager_->SetKeyExchangeState(KE_STATE_INIT);
}

void TeskQuicClient::ResumeOnNewSocket() {
  if (!session_) {
    LOG(INFO) << Prefix("HandleEventResetQuicConnection") << "reset QuicConnection, host_id: 0x"
              << Hex{tag_host_id_} << ", session is NULL!!!";
    return;
  }
  writer()->SetSocketFd(sock_fd_);
  OnEvtUdpSocketUp();
  // The server learns the new address from the first packet that comes from it.
  LOG(INFO) << "accsessLog: HandleEventResetQuicConnection send ping ,host_id: 0x"
            << Hex{tag_host_id_};
  connection()->SendPingAtOnce();
  SendProbeKeepAliveRequest();
}

void TeskQuicClient::resetSession() {
  CheckRunTime();
  VLOG(1) << __func__ << " , begin";
  if (lumoSocketNode* node = GetLumoSocketNode()) node->reset(self_address_, peer_address_);
  clearDataStream();
  closing_streams_.Clear();
  if (session_) {
    TakeSendHopFromWriter();
    session_->RemoveObserver(observer_.get());
  }
  hello_sent_ = false;
  observer_.reset();
  session_.reset();
  LOG(INFO) << __func__ << " , ";
}

// Closing.

void TeskQuicClient::SendConnectionClose() {
  RunOrPost(FROM_HERE, [this] { HandleSendConnectionClose(); });
}

void TeskQuicClient::HandleSendConnectionClose() {
  CheckRunTime();
  LOG(INFO) << "connection closed is sending, connection_id = 0x" << Hex{connection_id_};
  if (session_ && connection()->connected()) connection()->SendConnectionClose(net::QUIC_NO_ERROR);
}

void TeskQuicClient::SendRst(uint64_t nonce_proof) {
  CheckRunTime();
  LOG(INFO) << "accessLog TeskQuicClient::SendRst(), send reset message to peer, host_id: 0x"
            << Hex{nonce_proof} << "connection_id = 0x" << Hex{connection_id_};
  net::QuicPublicResetPacket reset;
  reset.public_header.connection_id = connection_id_;
  reset.public_header.reset_flag = true;
  reset.nonce_proof = nonce_proof;
  const auto packet = net::QuicFramer::BuildPublicResetPacket(reset);
  if (!packet) return;

  std::string bytes(packet->data(), packet->length());
  writer()->WritePacket(bytes.data(), bytes.size(), self_address_.address(), peer_address_,
                        nullptr);
}

void TeskQuicClient::SendDeleteRequest(QC_ERROR_TYPE cause) {
  RunOrPost(FROM_HERE, [this, cause] { HandleDeleteRequest(cause); });
}

void TeskQuicClient::HandleDeleteRequest(QC_ERROR_TYPE cause) {
  if (IsLayerTwo()) {
    NAT_HOLE_INFO() << " and stop layerOne bypass";
    StopLayerOneByPassMode(false);
  }
  // The tasks that are queued for this client run first.
  Post(FROM_HERE, [this, cause] { WaitProtocolFinishedAndReset(cause); });
}

void TeskQuicClient::WaitProtocolFinishedAndReset(QC_ERROR_TYPE cause) {
  DeleteAlarm(notify_relay_alarm_);
  DeleteAlarm(bypass_alarm_);
  CLIENT_LOG() << "DeleteHost or ConnectionClosed, reason: " << cause;
  resetSession();
  pContainer_->onEvtClosed(connection_id_, cause, sock_fd_, tag_host_id_);
}

void TeskQuicClient::Shutdown() {
  CheckRunTime();
  if (IsLayerTwo()) StopLayerOneByPassMode(false);
  shut_down_ = true;
  DeleteAlarm(notify_relay_alarm_);
  DeleteAlarm(bypass_alarm_);
  // A reset may have come between the closure and this removal, with a new session and socket.
  if (session_) resetSession();
  CloseDescriptor();

  // On devices and app servers the node stays, and must forget this client.
  if (message_transfer_) message_transfer_->UnregisterMessageHandler(this);
  message_transfer_.reset();
  if (const lumoSocketNode* node = GetLumoSocketNode()) {
    engine_->getLumoSocketBase()->removeLumoSocketNodebyId(node->id());
  }
}
