// What the relay is told of an accepted host: that it is here, and its keys when they change.

#include <algorithm>
#include <cstring>

#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server_internal.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/lumosocket/channels/l2_data_req_socket.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_node.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

using base::Hex;

TeskQuicServer::Links TeskQuicServer::links() const {
  std::lock_guard lock(shared_lock_);
  return links_;
}

bool TeskQuicServer::HasSlave() const { return links().has_slave_; }

uint32_t TeskQuicServer::GetSlaveCount() const { return links().slave_count_; }

UniqueFdDirection TeskQuicServer::GetDirection(uint32_t index) const {
  return index < kLinkCount ? links().slave_directions_[index] : kDirectionNone;
}

void TeskQuicServer::SetSlave(uint32_t count, const void* directions) {
  std::lock_guard lock(shared_lock_);
  links_.slave_count_ = count;
  std::memcpy(links_.slave_directions_.data(), directions, kLinkCount);
}

void TeskQuicServer::SetSlavePrachOk(uint32_t host_id) {
  std::lock_guard lock(shared_lock_);
  links_.slave_ready_[HOST_ID_SLAVE_INDEX(host_id)] = true;
}

bool TeskQuicServer::IsCanStartHostRegister() const {
  if (!IsMasterHostId(tag_host_id_)) return false;
  const Links now = links();
  if (!now.has_slave_) return true;

  uint32_t ok_count = 0;
  for (uint32_t index = 1; index <= std::min(now.slave_count_, kMaxSlaveIndex); ++index) {
    if (now.slave_ready_[index]) {
      ++ok_count;
    } else {
      SERVER_VLOG(1) << " Host slave not connected"
                     << " index: " << index;
    }
  }
  if (ok_count != 0 && ok_count == now.slave_count_) {
    SERVER_VLOG(1) << " Host slaves all connected"
                   << " index0:" << now.slave_ready_[0];
    return true;
  }
  SERVER_LOG() << " Host slaves not all connected"
               << " ok_count: " << ok_count << " slave_count: " << now.slave_count_;
  return false;
}

// Behind the back gateway a slave link is covered by its master's registration.
bool TeskQuicServer::registers_itself() const {
  return engine_->WorkMode() == FRONT_GATEWAY_MODE || IsMasterHostId(tag_host_id_);
}

void TeskQuicServer::TryStartHostRegisterToRelay(uint32_t host_id) {
  RunOrPost(FROM_HERE, [this, host_id] { HandleStartHostRegisterToRelay(host_id); });
}

// `host_id` is the link whose arrival prompted the attempt.
void TeskQuicServer::HandleStartHostRegisterToRelay(uint32_t host_id) {
  if (closed()) return;
  CHECK(tag_host_id_);
  if (engine_->WorkMode() == FRONT_GATEWAY_MODE) {
    SERVER_LOG() << " accessLog: can send host register on TESK_FGW :tag_host_id: 0x"
                 << Hex{tag_host_id_};
  } else if (IsCanStartHostRegister()) {
    SERVER_LOG() << " accessLog: from host_id: 0x" << Hex{host_id}
                 << " can send host register: host_id: 0x" << Hex{tag_host_id_};
  } else {
    SERVER_LOG() << " accessLog: from host_id: 0x" << Hex{host_id}
                 << " can't send host register, master host_id: 0x"
                 << Hex{MasterHostIdOf(tag_host_id_)}
                 << " slave index: " << HOST_ID_SLAVE_INDEX(tag_host_id_);
    if (!registers_itself()) ActivateSlaveLink();
    return;
  }
  relay_events()->StartHostRegisterRequest(tag_host_id_);
}

void TeskQuicServer::ActivateSlaveLink() {
  const uint32_t host_id = tag_host_id_;
  const uint32_t slave_index = HOST_ID_SLAVE_INDEX(host_id);
  const bool is_uplink = sock_fd_ >= kUplinkFdBit;
  processRelayHostRegisterResponse(conn_id_, host_id, /*failed=*/true);
  SERVER_LOG() << " accessLog: can't send host register, host_id: 0x" << Hex{host_id}
               << " slave index:" << slave_index << " sock_fd_: " << sock_fd_
               << " isUl: " << is_uplink;
  if (!is_uplink) return;
  engine_->Relay()->GetRelayCtrl()->SendAddUlSlaveHostReq(MasterHostIdOf(host_id),
                                                          static_cast<int>(slave_index));
}

bool TeskQuicServer::processRelayHostRegisterResponse(uint64_t /*connection_id*/, uint32_t host_id,
                                                      bool failed) {
  SERVER_LOG() << "accessLog, host_id: 0x" << Hex{host_id}
               << ", register result: " << (failed ? "false" : "true");
  CheckRunOnQuicServerThread();
  const TeskConnectionOption* options = getTeskConnectionOption();
  if (!options) {
    SERVER_LOG() << "warning, no Connection Option available";
    return false;
  }
  if (!options->IsSetting(TESK_TAG_HOST_ID)) return false;
  if (!node_ || (failed && registers_itself())) return true;

  SERVER_LOG() << "accessLog Register Ok and enable host_id: 0x" << Hex{host_id}
               << " send data to relay";
  for (TeskLowSocketPriority priority : {kPriorityStreamData, kPriorityDatagramData}) {
    node_->getL2DataReqSocket(priority)->EnabledSendDataToRelay();
  }
  return true;
}

void TeskQuicServer::TrySendAddNewKeyToRelay(uint32_t transport_key_length,
                                             uint32_t auth_key_length,
                                             const std::string& transport_key,
                                             const std::string& auth_key) {
  RunOrPost(FROM_HERE, [=, this] {
    HandleSendAddNewKeyToRelay(transport_key_length, auth_key_length, transport_key, auth_key);
  });
}

void TeskQuicServer::HandleSendAddNewKeyToRelay(uint32_t transport_key_length,
                                                uint32_t auth_key_length,
                                                const std::string& transport_key,
                                                const std::string& auth_key) {
  if (closed()) return;
  CHECK(tag_host_id_);
  add_key_transaction_id_ = NewTransactionId();
  relay_events()->StartAddNewKeyRequest(tag_host_id_, add_key_transaction_id_, transport_key_length,
                                        auth_key_length, transport_key, auth_key);
  SERVER_LOG() << " accessLog: "
               << " send add new key request to relay, tag_host_id: 0x" << Hex{tag_host_id_};
}

void TeskQuicServer::TrySendSetCurrentKeyToRelay() {
  RunOrPost(FROM_HERE, [this] { HandleSendSetCurrentKeyToRelay(); });
}

void TeskQuicServer::HandleSendSetCurrentKeyToRelay() {
  if (closed()) return;
  CHECK(tag_host_id_);
  SERVER_LOG() << " accessLog: "
               << " send set current key request to relay, tag_host_id: 0x" << Hex{tag_host_id_};
  relay_events()->StartSetCurrentKeyRequest(tag_host_id_);
}
