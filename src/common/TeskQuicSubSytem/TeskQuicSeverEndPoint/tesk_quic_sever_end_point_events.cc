// What connections and the relay link report to the endpoint, and what it reports as statistics.

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/message_loop/message_loop.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/protocol_message.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/udp_packet_item.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_records.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_dispatcher.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"

// Connected hosts and their links.

void TeskQuicSeverEndPoint::OnEvtConnected(uint32_t host_id, uint64_t connection_id) {
  SendOnEvtConnected(host_id, connection_id);
}

void TeskQuicSeverEndPoint::SendOnEvtConnected(uint32_t host_id, uint64_t connection_id) {
  // The task captures both ids by value and is posted even when the caller is already on the
  // dispatch loop, so the tables change only after the caller's current step has returned.
  DispatchLoop()->PostTask(FROM_HERE, [=, this] { HandleOnEvtConnected(host_id, connection_id); });
}

// A connection posts this before it can post its removal, so the id cannot be a successor's.
void TeskQuicSeverEndPoint::HandleOnEvtConnected(uint32_t host_id, uint64_t connection_id) {
  Client* const client = FindClient(connection_id);
  // The connection may have been removed between the posting and this run, in which case there is
  // nothing left to bind.
  if (!client) return;
  // Binding comes before the mode and layer are looked at, so it happens for every connection that
  // is still filed, including those for which the rest of this method does nothing.
  BindConnectedHost(host_id, *client);

  const TESK_SOCKET_WORK_MODE mode = engine_->WorkMode();
  // A front gateway marks the reporting connection itself, whatever its layer and whether the host
  // is a master or a slave. The cases below mark the master's connection instead.
  if (mode == FRONT_GATEWAY_MODE) return client->server->SetSlavePrachOk(host_id);
  if (mode == APP_CLIENT_MODE || layer_ != TESK_LAYER_1) return;
  // From here on only layer 1 remains. A slave is handled in every mode still possible, a master
  // only on a back gateway.
  if (!IsMasterHostId(host_id)) return OnSlaveLinkConnected(host_id);
  if (mode == BACK_GATEWAY_MODE) OnMasterLinkConnected(host_id, connection_id);
}

void TeskQuicSeverEndPoint::OnSlaveLinkConnected(uint32_t host_id) {
  TeskQuicServer* const master = GetQuicMasterServer(host_id);
  // A slave may connect before its master. On a back gateway the mark is not lost, because
  // OnMasterLinkConnected looks for connected slaves once the master arrives.
  if (!master) {
    VLOG(0) << "warning:HandleOnEvtConnected slave host id can't get master host_id: 0x" << std::hex
            << host_id;
    return;
  }
  // The mark goes first, because it can be what makes the master able to register.
  master->SetSlavePrachOk(host_id);
  master->TryStartHostRegisterToRelay(host_id);
}

// A master that reconnects finds its slaves connected already, and they will not report again.
void TeskQuicSeverEndPoint::OnMasterLinkConnected(uint32_t host_id, uint64_t connection_id) {
  TeskQuicServer* const master_quic_server = GetQuicMasterServer(host_id);
  // The master's own connection was found and bound earlier in this same task, so a failed look-up
  // means the registry contradicts itself, and the process stops.
  CHECK(master_quic_server);
  TeskQuicServer& master = *master_quic_server;
  VLOG(0) << "HandleOnEvtConnected ReCheck all slave online status host_id: 0x" << std::hex
          << host_id << " master_quic_server=" << master_quic_server;

  // The plan is restored before the scan below, so the slave count is in place when the slaves are
  // marked and the master's readiness is compared.
  const CLIENT_L1_ADD_MULTI_HOST_REQ* const plan = PlanToRestore(master, host_id);
  if (plan && master.HasSlave()) {
    VLOG(0) << "HandleOnEvtConnected reset fd direction to master " << connection_id
            << " master_host_id=" << host_id << " slave cnt " << plan->SlaveCount;
    master.SetSlave(plan->SlaveCount, plan->Direction);
  }

  bool uplink_started = false;
  // The scan tries every possible slave index instead of stopping at the plan's count, so
  // connected slaves are found even when no plan was restored.
  for (uint32_t index = 1; index <= kMaxSlaveIndex; ++index) {
    const uint32_t slave_host_id = LinkHostId(host_id, index);
    const auto found = connected_hosts_.find(slave_host_id);
    if (found == connected_hosts_.end()) continue;
    MarkSlaveReady(master, slave_host_id);
    TeskQuicServer& slave = *found->second->server;
    // At most one slave starts the registration in a scan. The descriptor is tested first, so a
    // slave below kUplinkFdBit does not use up the flag: if slave 1 is below it and slaves 2 and 3
    // are not, slave 2 starts and slave 3 is passed over.
    if (slave.GetSocketFd() >= kUplinkFdBit && !std::exchange(uplink_started, true)) {
      slave.TryStartHostRegisterToRelay(slave_host_id);
    }
  }
}

// Readiness is read before and after the mark, so the master's registration is tried only by the
// slave whose mark changes it. If the second of three slaves makes the master ready, the first and
// third return early.
void TeskQuicSeverEndPoint::MarkSlaveReady(TeskQuicServer& master, uint32_t slave_host_id) {
  const bool could_register = master.IsCanStartHostRegister();
  master.SetSlavePrachOk(slave_host_id);
  const bool can_register = master.IsCanStartHostRegister();
  VLOG(0) << "HandleOnEvtConnected ReCheck all slave online status,host_id: 0x" << std::hex
          << slave_host_id << " check slave index " << HOST_ID_SLAVE_INDEX(slave_host_id)
          << " old_register_status=" << could_register << " now_register_status=" << can_register;
  if (can_register == could_register) return;
  const uint32_t master_host_id = MasterHostIdOf(slave_host_id);
  VLOG(0) << "HandleOnEvtConnected master host_id: 0x" << std::hex << master_host_id
          << " connect event ";
  master.TryStartHostRegisterToRelay(master_host_id);
}

// Gives null when no plan is kept or when the master already has a slave count, so a newer plan is
// never overwritten by the kept one. The pointer leads into multi_host_requests_ and holds until
// that entry is erased; adding other entries does not move it.
const CLIENT_L1_ADD_MULTI_HOST_REQ* TeskQuicSeverEndPoint::PlanToRestore(TeskQuicServer& master,
                                                                         uint32_t host_id) const {
  const auto found = multi_host_requests_.find(MasterHostIdOf(host_id));
  if (found == multi_host_requests_.end() || master.GetSlaveCount() != 0) return nullptr;
  return &found->second;
}

void TeskQuicSeverEndPoint::SendAddMultiHost(uint64_t connection_id,
                                             const CLIENT_L1_ADD_MULTI_HOST_REQ& request,
                                             base::Closure handled) {
  // The request is copied into the task, since the caller's reference may be gone by the time it
  // runs.
  DispatchLoop()->PostTask(FROM_HERE, [=, this] {
    HandleAddMultiHostReq(connection_id, request);
    if (handled) handled.Run();
  });
}

void TeskQuicSeverEndPoint::HandleAddMultiHostReq(uint64_t connection_id,
                                                  const CLIENT_L1_ADD_MULTI_HOST_REQ& request) {
  LIMITED_VLOG << __func__ << " host_id: 0x" << std::hex << request.MasterHostId
               << " connection_id = 0x" << connection_id << " slave_count=" << std::dec
               << request.SlaveCount;
  TeskQuicServer* const server = GetQuicServer(connection_id);
  if (!server) {
    VLOG(0) << "error not found quic server connection_id = 0x" << std::hex << connection_id;
    return;
  }
  // A connection may plan only for the master of its own host, which also keeps it from replacing
  // another host's entry in the table. A count equal to kMaxSlaveIndex is still accepted; a larger
  // one would name slaves that the scan in OnMasterLinkConnected never reaches. A dropped request
  // gets no response.
  if (request.MasterHostId != MasterHostIdOf(server->get_host_id_in_tag()) ||
      request.SlaveCount > kMaxSlaveIndex) {
    LIMITED_VLOG << __func__ << " dropped: another host's plan or too many slaves, "
                 << "connection_id = 0x" << std::hex << connection_id;
    return;
  }
  server->SetSlave(request.SlaveCount, request.Direction);
  server->SendAddMultiHostResp(kQcNoError);
  // Filed under the master's id, the key PlanToRestore looks up. A later request from the same
  // host replaces the earlier one.
  multi_host_requests_[request.MasterHostId] = request;
}

// Layer 2.

void TeskQuicSeverEndPoint::SendEvtL2Timeout(uint32_t host_id) {
  DispatchLoop()->PostTask(FROM_HERE, [=, this] { HandleEvtL2Timeout(host_id); });
}

// The connection outlasts its time-out, so the tables stay as they are.
void TeskQuicSeverEndPoint::HandleEvtL2Timeout(uint32_t /*host_id*/) {}

void TeskQuicSeverEndPoint::SendStopL1ByPassCtrlIndication(uint64_t connection_id) {
  // From another thread the method posts itself and then takes the second branch on the dispatch
  // loop, where the look-up is made. A connection that has gone by then is passed over silently.
  if (!OnDispatchLoop()) {
    DispatchLoop()->PostTask(FROM_HERE,
                             [=, this] { SendStopL1ByPassCtrlIndication(connection_id); });
  } else if (TeskQuicServer* server = GetQuicServer(connection_id)) {
    server->SendStopLayerOneByPassReq();
  }
}

void TeskQuicSeverEndPoint::RequestL2ToReconnect(uint64_t connection_id) {
  if (layer_ != TESK_LAYER_2) return;
  LOG(INFO) << AccessPrefix("KeyExchanger", kThisEngine, __func__) << " connection_id = 0x"
            << std::hex << connection_id << " key exchange failed!!!";
  AskClientToReconnect(connection_id);
}

void TeskQuicSeverEndPoint::AskClientToReconnect(uint64_t connection_id) {
  // The event carries the address of this parameter, which is valid only until the call returns.
  engine_->container()->CoordinateEngineEvent(TESK_LAYER_2, TESK_LAYER_1,
                                              kEngineEventReconnectRequest, &connection_id);
}

// The relay's answers.

void TeskQuicSeverEndPoint::ForwardProtocolMessage(uint64_t connection_id,
                                                   std::unique_ptr<ProtocolMessage> message) {
  if (!OnDispatchLoop()) {
    DispatchLoop()->PostTask(FROM_HERE,
                             [this, connection_id, message = std::move(message)]() mutable {
                               ForwardProtocolMessage(connection_id, std::move(message));
                             });
    return;
  }
  TeskQuicServer* const server = GetQuicServer(connection_id);
  const uint32_t host_id = server ? server->get_host_id_in_tag() : 0;
  // A closing connection stays in the table until its removal, so finding it is not enough; the
  // pending-delete mark is what stops the forwarding. The host id of 0 for a missing connection
  // only reaches the log.
  if (!server || HostInPendingDeleteStatus(host_id)) {
    LIMITED_VLOG << "accessLog  ForwardProtocolMessage error not found host_id: 0x" << std::hex
                 << host_id << " connection_id = 0x" << connection_id;
    return;
  }
  server->SendProtocolMessage(std::move(message));
}

// Statistics.

void TeskQuicSeverEndPoint::NotifyDispatcherError(net::QuicErrorCode error) {
  // Only a decryption failure on layer 1 counts as an undecryptable hello. The same error on layer
  // 2, like every other error, counts as an invalid packet.
  const bool undecryptable = error == net::QUIC_DECRYPTION_FAILURE && layer_ == TESK_LAYER_1;
  AddCounter(QuicThreadPoolGetIndexByLoop(base::MessageLoop::current()),
             undecryptable ? kEndpointCHLOPacketDecryptFailure : kEndpointInvalidPacket, 1);
}

void TeskQuicSeverEndPoint::AddCounter(int thread_index, EndpointCounterIndex counter,
                                       uint32_t value) {
  // The loop pointer is tested first because createEndpoint fills counters_ before publishing it:
  // a non-null loop means the counters exist. Before that, or when Add refuses the index, the
  // value is dropped with a log line.
  if (getDispatchThread() && counters_->Add(thread_index, counter, value)) return;
  LIMITED_VLOG << __func__ << ", error, invalid thread index=" << thread_index
               << ", counter_index=" << counter;
}

EndpointCounters::Totals TeskQuicSeverEndPoint::CounterTotals() const {
  return getDispatchThread() ? counters_->Sum() : EndpointCounters::Totals{};
}

void TeskQuicSeverEndPoint::GatherStrangerHoldings(
    std::function<void(const StrangerHoldings&)> report) {
  base::MessageLoop* const loop = getDispatchThread();
  // Before the endpoint listens, `report` is never called, so a caller must not wait for it then.
  if (!loop) return;
  loop->PostTask(FROM_HERE, [this, report = std::move(report)] {
    StrangerHoldings held{
        .datagrams = StrangerShare::held(),
        .waiting_addresses = book_.turns().size(),
        .unestablished_connections = book_.unestablished_count(),
        .evicted_connections = book_.evicted_count(),
        .waiting_datagrams = book_.waiting_newcomer_count(),
        .kept_answers = book_.live_kept_answer_count(),
        .backlog = UdpPacketList::Backlog(),
        .spare_buffers = UdpPacketList::SpareCount(),
    };
    // Without a relay, host_queries keeps its initial value.
    if (TeskRelay* relay = engine_->Relay()) {
      held.host_queries = relay->GetRelayCtrl()->host_query_budget().in_flight();
    }
    for (const auto& [number, dispatcher] : dispatchers_by_number_) {
      held.unknown_ids += dispatcher->reported_id_count();
    }
    // The holdings are a local of this task, so `report` must copy what it wants to keep.
    report(held);
  });
}

void TeskQuicSeverEndPoint::DoReport(StatisticItem item) {
  base::MessageLoop* const loop = getDispatchThread();
  // Without a loop the report is made on the calling thread, where HandleDoReport leaves the
  // tables alone.
  if (!loop) return HandleDoReport(item);
  loop->PostTask(FROM_HERE, [=, this] { HandleDoReport(item); });
}

void TeskQuicSeverEndPoint::HandleDoReport(StatisticItem item) {
  // Elsewhere the report was asked for before there was a loop. The tables were empty then, and
  // may be filling now.
  const bool owns_tables = getDispatchThread() && OnDispatchLoop();
  switch (item) {
    case kTotalOnlineUser: {
      // Both values start at zero and are sent even when the tables may not be read. With 3
      // connections open and 10 ids accepted so far, the report is 3, 10.
      std::array<uint32_t, 2> users{};
      if (owns_tables) {
        users = {static_cast<uint32_t>(connection_count()),
                 static_cast<uint32_t>(accepted_id_count())};
      }
      return SendValues(item, std::span(users));
    }
    case kRttStatistic:
      // Unlike the other two statistics, this one sends nothing at all when the tables may not be
      // read.
      if (owns_tables) ReportRoundTripTimes();
      return;
    case kServerEndpointCounterStatistic: {
      const EndpointCounters::Totals totals = CounterTotals();
      return SendValues(item, std::span(totals));
    }
    default:
      CHECK(0 && "Statistic type mismatch");
  }
}

void TeskQuicSeverEndPoint::ReportRoundTripTimes() {
  if (connections_by_fd_.empty()) return;
  std::vector<uint64_t> values;
  values.reserve(2 * connections_by_fd_.size());
  for (const auto& [fd, client] : connections_by_fd_) {
    // Each connection adds a pair, host id and then smoothed round-trip time in microseconds, in
    // descriptor order. Hosts 5 and 9 with times 200 and 350 give 5, 200, 9, 350, hence the
    // reserve of twice the table's size.
    values.push_back(client->server->get_host_id_in_tag());
    values.push_back(client->server->GetStat().srtt_us);
  }
  SendValues(kRttStatistic, std::span(values));
}
