// The host table, the requests that connections make and the relay's answers to them.

#include <cstring>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/memory/held_cost.h"
#include "base/message_loop/pending_task.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/relay/relay_container.h"
#include "common/TeskQuicSubSytem/relay/relay_messages.h"
#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"
#include "common/TeskQuicSubSytem/relay/relay_threads.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"

namespace {

template <typename Record>
Record ReadRecord(const char* data, size_t size) {
  CHECK_GE(size, sizeof(Record));
  Record record;
  std::memcpy(&record, data, sizeof(record));
  return record;
}

const char* Outcome(uint32_t result) { return result == 0 ? "succeed" : "failed"; }

}  // namespace

HostNode* TeskRelayCtrl::GetHost(uint32_t host_id) {
  const auto found = host_node_map.find(host_id);
  return found == host_node_map.end() ? nullptr : &found->second;
}

HostNode* TeskRelayCtrl::AddHost(uint32_t host_id) {
  const auto [entry, added] = host_node_map.try_emplace(host_id, HostNode{.host_id = host_id});
  VLOG_IF(0, added && WITHIN_STRANGER_LOG_RATE())
      << "TeskRelayCtrl::AddHost host_id: 0x" << std::hex << host_id << " on" << ModeName();
  return &entry->second;
}

void TeskRelayCtrl::RemoveHost(uint32_t host_id) {
  host_node_map.erase(host_id);
  HostNode* const master = GetHost(MasterHostIdOf(host_id));
  if (master && master->ul_slave_host_id == host_id) master->ul_slave_host_id = 0;
}

bool TeskRelayCtrl::IsAuthenticated(uint32_t host_id) {
  const HostNode* const host = GetHost(host_id);
  return host && (host->registration_requested || host->status == HOST_STATUS_REGISTERED);
}

int TeskRelayCtrl::SendLayerOneMsgReq(int type, const char* data, int datalen) {
  CHECK(datalen);
  if (type == PACKET_GW_CTRL_INDICATION) {
    SendControlIndication(ReadRecord<L1Socket::PacketParseData>(data, datalen));
    return 0;
  }
  PostedRequest request{.ctrl = this, .type = type, .copy = std::string(data, datalen)};
  // A request made while the link is down counts as made before the next loss.
  request.losses = link_losses_.load() - (GetFd() == 0 ? 1 : 0);
  // The queries of connections not yet admitted have a budget of their own.
  if (type != PACKET_GW_HOST_QUERY_REQ) {
    request.charge = send_queue_->ChargeCurrentThread(ChargeOfRequest(request.copy.capacity()));
  }
  GetCtrlThreadMain()->PostTask(FROM_HERE, std::move(request));
  return 0;
}

// The queued task, its bound state and the copy's block, as the allocator hands them out.
size_t TeskRelayCtrl::ChargeOfRequest(size_t copy_capacity) {
  return sizeof(base::PendingTask) + held_cost::Of<base::internal::FunctorState<PostedRequest>>() +
         held_cost::OfStringBytes(copy_capacity);
}

void TeskRelayCtrl::SendLayerOneMsgRequest(PostedRequest request) {
  const std::string& copy = request.copy;
  if (request.type == PACKET_GW_HOST_QUERY_REQ && request.losses != link_losses_.load()) {
    return HandleHostQueryReq(ReadRecord<QueryHostReq>(copy.data(), copy.size()), /*late=*/true);
  }
  RunRequest({.charge = std::move(request.charge)},
             [&] { HandleLayerOneMsgOnMainThread(request.type, copy.data(), copy.size()); });
}

int TeskRelayCtrl::HandleLayerOneMsgOnMainThread(int type, const char* data, int datalen) {
  switch (type) {
    case PACKET_GW_HOST_QUERY_REQ:
      HandleHostQueryReq(ReadRecord<QueryHostReq>(data, datalen));
      return 0;
    case L1Socket::PACKET_GW_HOST_REGISTER_REQ:
      HandleHostRegisterReq(ReadRecord<uint32_t>(data, datalen));
      return 0;
    case PACKET_GW_UPDATE_SEND_HOP_REQ: {
      const auto request = ReadRecord<UpdateHopReq>(data, datalen);
      SendUpdateNextSendHopRequest(request.host_id, request.hop);
      return 0;
    }
    case PACKET_GW_UPDATE_RECV_HOP_REQ: {
      const auto request = ReadRecord<UpdateHopReq>(data, datalen);
      SendUpdateNextRecvHopRequest(request.host_id, request.hop);
      return 0;
    }
    case PACKET_GW_ADD_NEW_KEY_REQ:
      HandleAddNewKeyReq(data, datalen);
      return 0;
    case PACKET_GW_SET_CURRENT_KEY_REQ:
      SendSetCurrentKeyRequest(ReadRecord<uint32_t>(data, datalen));
      return 0;
    default:
      return -1;
  }
}

// While the link is down this thread may wait for it with the requests queued behind, and their
// connections may give up meanwhile. A query whose connection has gone would only cost the relay an
// answer that nobody takes.
void TeskRelayCtrl::HandleHostQueryReq(const QueryHostReq& request, bool late) {
  if (late && HasGone(request)) return;
  AddHost(request.host_id)->status = HOST_STATUS_WAIT_RELAY;
  if (GetFd() == 0) {
    pending_queries_[request.host_id] = request.transaction_id;
    // The writer opens the link.
    return PostWriter(send_queue_->NextMessageSequence());
  }
  SendQueryConnectionRequest(request.host_id, request.transaction_id);
}

void TeskRelayCtrl::SendPendingHostQueries() {
  for (const auto& [host_id, transaction_id] : std::exchange(pending_queries_, {})) {
    const QueryHostReq request{host_id, transaction_id};
    if (!HasGone(request)) SendQueryConnectionRequest(host_id, transaction_id);
  }
}

bool TeskRelayCtrl::HasGone(const QueryHostReq& request) {
  if (!event_handle_ || event_handle_->GetHostConextByRelayHostID(request.host_id)) return false;
  VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
      << "drop host query of a connection that has gone, host_id: 0x" << std::hex
      << request.host_id;
  return true;
}

void TeskRelayCtrl::HandleHostRegisterReq(uint32_t host_id) {
  VLOG(1) << "TeskRelayCtrl::sendL1Msg, type == L1Socket::PACKET_GW_HOST_REGISTER_REQ";
  HostNode* const host = AddHost(host_id);
  host->status = HOST_STATUS_WAIT_RELAY;
  host->registration_requested = true;
  if (container_->WorkMode() == BACK_GATEWAY_MODE) hosts_to_unregister_.insert(host_id);
  SendRelayRegistrationRequest(host_id);
}

void TeskRelayCtrl::HandleAddNewKeyReq(const char* data, int datalen) {
  const auto [host_id, transaction_id, kt_length, ka_length] =
      ReadRecord<AddNewKeyReq>(data, datalen);
  constexpr size_t len = sizeof(AddNewKeyReq);
  CHECK((len + ka_length + kt_length) == (uint32_t)datalen);
  const base::ByteSpan keys = base::AsBytes(data, datalen).subspan(len);
  SendAddNewKeyRequest(host_id, transaction_id, keys.first(kt_length), keys.last(ka_length));
}

// The caller is the thread of the host's connection, and the relay expects a host's unregistration
// behind the data that the host sent before it, on this thread and on any other that holds a link
// of the host.
void TeskRelayCtrl::SendDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id,
                                                 RELAY_HOST_DELETE_CAUSE cause) {
  VLOG(1) << "accessLog TeskRelayCtrl::SendDeleteHostReqFromHandler host_id: 0x" << std::hex
          << host_id;
  GetCtrlThreadMain()->PostTask(
      FROM_HERE, [=, this, request = AfterRelayedInNameOf(host_id)]() mutable {
        RunRequest(std::move(request),
                   [&] { HandleDeleteHostReqFromHandler(connection_id, host_id, cause); });
      });
}

RelaySendQueue::OwnRequest TeskRelayCtrl::AfterRelayedInNameOf(uint32_t host_id) {
  RelaySendQueue::Barrier after = send_queue_->MarkHost(host_id);
  const size_t charge = ChargeOfRequest(0) + RelaySendQueue::BarrierCostOf(after);
  return {.charge = send_queue_->ChargeCurrentThread(charge), .after = std::move(after)};
}

void TeskRelayCtrl::HandleDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id,
                                                   RELAY_HOST_DELETE_CAUSE cause) {
  LOG_IF(INFO, IsAuthenticated(host_id) || WITHIN_STRANGER_LOG_RATE())
      << FromRelay() << "delete host, connection_id = 0x" << std::hex << connection_id
      << ", host_id: 0x" << host_id;
  pending_queries_.erase(host_id);
  const HostNode* const host = GetHost(host_id);
  if (!host) return;
  const bool was_registered = host->registration_requested;
  RemoveHost(host_id);

  const bool closed =
      cause == RELAY_HOST_DELETE_CONNECTION_CLOSED || cause == RELAY_HOST_DELETE_OTHER;
  if (was_registered && closed && container_->WorkMode() == FRONT_GATEWAY_MODE &&
      relay_versions_[TESK_RELAY_MSG_UNREGI_REQ] >= kUnregistrationVersion) {
    SendRelayUnregistrationRequestV02(host_id);
  }
}

// The caller removed the host's last link, and relayed nothing for it; the links' threads did, and
// the unregistration follows that as a front gateway's does.
void TeskRelayCtrl::SendHostOffLineReq(uint32_t host_id) {
  GetCtrlThreadMain()->PostTask(
      FROM_HERE, [=, this, request = AfterRelayedInNameOf(host_id)]() mutable {
        RunRequest(std::move(request), [&] { HandleHostOffLineReq(host_id); });
      });
}

void TeskRelayCtrl::HandleHostOffLineReq(uint32_t host_id) {
  if (hosts_to_unregister_.erase(host_id) != 0) SendRelayUnregistrationRequestV02(host_id);
}

void TeskRelayCtrl::SendAddUlSlaveHostReq(uint32_t master_host_id, int slave_index) {
  RunOrPost(GetCtrlThreadMain(), FROM_HERE,
            [=, this] { HandleAddUlSlaveHostReq(master_host_id, slave_index); });
}

void TeskRelayCtrl::HandleAddUlSlaveHostReq(uint32_t master_host_id, int slave_index) {
  VLOG(1) << "add cluster slave, master host_id: 0x" << std::hex << master_host_id << std::dec
          << " slave_index: " << slave_index;
  if (!IsMasterHostId(master_host_id) || slave_index < 1 ||
      std::cmp_greater(slave_index, kMaxSlaveIndex)) {
    LOG(ERROR) << "add ul slave, master host_id: 0x" << std::hex << master_host_id << std::dec
               << " cannot have slave_index: " << slave_index;
    return;
  }
  HostNode* const master = GetHost(master_host_id);
  if (!master) {
    LOG(ERROR) << "add ul slave, master host_id: 0x" << std::hex << master_host_id << "not found!";
    return;
  }
  if (master->ul_slave_host_id != 0) {
    LOG(WARNING) << "add ul slave, master host_id: 0x" << std::hex << master_host_id
                 << "has added ul slave!";
    return;
  }
  master->ul_slave_host_id = LinkHostId(master_host_id, slave_index);
  AddHost(master->ul_slave_host_id)->status = HOST_STATUS_REGISTERED;
  LOG(INFO) << FromRelay() << "add cluster slave, master host_id: 0x" << std::hex << master_host_id
            << " slave host_id: " << master->ul_slave_host_id;
}

void TeskRelayCtrl::ReRegisterAllHostID() {
  LOG_IF(INFO, !host_node_map.empty()) << "ReRegisterAllHostID count: " << host_node_map.size();
  for (auto& [host_id, host] : host_node_map) {
    if (!host.registration_requested) continue;
    if (container_->WorkMode() == BACK_GATEWAY_MODE && !IsMasterHostId(host_id)) continue;
    if (event_handle_ && !event_handle_->CheckConnectionStatus(host_id)) {
      LOG(INFO) << "ReRegisterAllHostID CheckStatusAndShutDown result is: false";
      host.status = HOST_STATUS_BLOCKED;
      event_handle_->SendShutDownRequest(host_id);
    } else {
      SendRelayRegistrationRequest(host_id);
    }
  }
}

bool TeskRelayCtrl::OnRelayQueryConnectionResponse(TcpRelayPacket* message) {
  std::optional<RelayQueryHostResponse> response = ParseQueryHostResponse(message->body());
  if (!response) return DropShortMessage(message);
  const evtHostQueryRsp& answer = *response->answer;
  const uint32_t host_id = answer.host_id;
  VLOG(1) << "OnRelayQueryConnectionResponse local_ host_id: 0x" << std::hex << host_id;
  host_query_budget_.Answered(host_id, answer.transaction_id);
  HostNode* const host = GetHost(host_id);
  if (!host) {
    VLOG_IF(0, WITHIN_STRANGER_LOG_RATE())
        << "OnRelayQueryConnectionResponse unknown host_id: 0x" << std::hex << host_id;
    return true;
  }

  const bool log = IsAuthenticated(host_id) || WITHIN_STRANGER_LOG_RATE();
  VLOG_IF(0, log) << "TeskRelayCtrl::OnRelayQueryConnectionResponse host_id: 0x" << std::hex
                  << host_id << " transaction_id: 0x" << answer.transaction_id << std::dec
                  << " result= " << answer.host_state;
  if (answer.host_state == 0) {
    host->status = HOST_STATUS_KNOWN;
  } else {
    RemoveHost(host_id);
  }

  if (!response->has_valid_keys) {
    LOG_IF(ERROR, log) << "host_id: 0x" << std::hex << host_id << std::dec
                       << " total key length:" << response->key_length
                       << " exceeds the limit or the message, answer dropped";
    return true;
  }
  VLOG_IF(0, log && response->key_length > 0) << "host_id: 0x" << std::hex << host_id << std::dec
                                              << " total key length:" << response->key_length;
  event_handle_->processHostQueryResponse(std::move(response->answer));
  return true;
}

bool TeskRelayCtrl::OnRelayRegistrationResponse(TcpRelayPacket* message) {
  const std::optional<RelayHostResult> answer = ParseHostResult(message->body());
  if (!answer) return DropShortMessage(message);
  const uint32_t host_id = answer->host_id;
  const bool failed = answer->result != 0;
  LOG(INFO) << FromRelay() << "Got response: Host is registered on relay, host_id: 0x" << std::hex
            << host_id << ", result: " << Outcome(answer->result) << ".";
  HostNode* const host = GetHost(host_id);
  if (!host) {
    LOG(WARNING) << "Host is registered on relay but not in gateway anymore, host_id: 0x"
                 << std::hex << host_id;
    return true;
  }
  if (!failed && host->status == HOST_STATUS_WAIT_RELAY) host->status = HOST_STATUS_REGISTERED;

  if (const auto context = event_handle_->GetHostConextByRelayHostID(host_id)) {
    event_handle_->processRelayHostRegister(context->connectionId, host_id, failed);
  } else {
    LOG(ERROR) << " OnRelayRegistrationResponse, host context not found, host_id: 0x" << std::hex
               << host_id;
  }
  return true;
}

bool TeskRelayCtrl::OnRelayShutDownRequest(TcpRelayPacket* message) {
  const std::optional<RelayHostResult> request = ParseHostResult(message->body());
  if (!request) return DropShortMessage(message);
  HostNode* const host = GetHost(request->host_id);
  LOG(INFO) << FromRelay() << "shut down host, host_id: 0x" << std::hex << request->host_id
            << std::dec << ", reason: " << request->result
            << (host ? ", hostNode status: " + std::to_string(host->status)
                     : ", but didn't find hostNode on gateway.");
  if (!host) return true;
  host->status = HOST_STATUS_BLOCKED;
  event_handle_->SendShutDownRequest(request->host_id);
  SendRelayShutDownRsp(request->host_id);
  return true;
}

bool TeskRelayCtrl::OnHopResponse(TcpRelayPacket* message, const char* event) {
  const std::optional<RelayHostResult> answer = ParseHostResult(message->body());
  if (!answer) return DropShortMessage(message);
  LOG(INFO) << FromRelay() << event << std::hex << answer->host_id << std::dec
            << ", result: " << answer->result;
  return true;
}

bool TeskRelayCtrl::OnRelayUpdateNextSendHopResp(TcpRelayPacket* message) {
  return OnHopResponse(message, "Got response: update next send hop, host_id: 0x");
}

bool TeskRelayCtrl::OnRelayUpdateNextRecvHopResp(TcpRelayPacket* message) {
  return OnHopResponse(message, "Got response: update next recv hop, host_id: 0x");
}

bool TeskRelayCtrl::OnRelayAddNewKeyResp(TcpRelayPacket* message) {
  const std::optional<RelayAddNewKeyResp> answer = ParseHostResult(message->body());
  if (!answer) return DropShortMessage(message);
  LOG(INFO) << FromRelay() << "Got response: add new key, host_id: 0x" << std::hex
            << answer->host_id << ", result: " << Outcome(answer->result) << ".";
  event_handle_->processAddNewKeyResponse(answer->host_id, answer->transaction_id, answer->result);
  return true;
}

bool TeskRelayCtrl::OnRelaySetCurrentKeyResp(TcpRelayPacket* message) {
  const std::optional<RelaySetCurrentKeyResp> answer = ParseHostResult(message->body());
  if (!answer) return DropShortMessage(message);
  LOG(INFO) << FromRelay() << "Got response: set current key, host_id: 0x" << std::hex
            << answer->host_id << ", result: " << Outcome(answer->result) << ".";
  return true;
}
