#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "base/byte_io.h"
#include "base/callback.h"
#include "common/TeskQuicSubSytem/relay/host_query_budget.h"
#include "common/TeskQuicSubSytem/relay/relay_host_context.h"
#include "common/TeskQuicSubSytem/relay/relay_packet.h"
#include "common/TeskQuicSubSytem/relay/relay_requests.h"
#include "common/TeskQuicSubSytem/relay/relay_send_queue.h"
#include "service/statistic/reporter.h"

namespace base {
class MessageLoop;
class Timer;
}  // namespace base
namespace net {
class IPEndPoint;
}
namespace RelayPacketFormat {
class RelayPacketSequence;
}

class RelayContainer;
class TeskQuicRelayEventHandle;
struct RelayControlIndication;
struct RelayDataIndication;

enum HostStatus : int32_t {
  HOST_STATUS_NEW = 0,
  HOST_STATUS_KNOWN = 3,
  HOST_STATUS_WAIT_RELAY = 4,
  HOST_STATUS_REGISTERED = 5,
  HOST_STATUS_BLOCKED = 6,
};

// A host for which this gateway has spoken to the relay.
struct HostNode {
  uint32_t host_id = 0;
  HostStatus status = HOST_STATUS_NEW;
  // The link that receives this host's data in its place, or 0.
  uint32_t ul_slave_host_id = 0;
  // Anyone can cause a query for a host; only the host itself can cause its registration.
  bool registration_requested = false;
};

// Keeps the one TCP connection to the relay and the table of hosts, and turns requests into
// messages and messages into work for the connections. Owned by TeskRelay. It works on the relay
// thread; the first group of methods is for other threads too.
class TeskRelayCtrl final : public RelayPacketProcess, public IReporter {
 public:
  explicit TeskRelayCtrl(RelayContainer* container);
  ~TeskRelayCtrl() override;

  void SetTeskQuicRelayEventHandle(TeskQuicRelayEventHandle* handle) { event_handle_ = handle; }

  // For any thread.

  // One attempt, which the caller waits for: 0 when the link is up, else -1.
  int Connect();
  // 0 while there is no connection.
  int GetFd() const { return fd_.load(); }
  static base::MessageLoop* GetCtrlThreadMain();
  TeskQuicRelayEventHandle* GetRelayHandle() const { return event_handle_; }

  // Copies the request. Always 0. Except for a host query, the request and the message made of it
  // are charged to the calling thread's backlog until the link has taken the message. A client's
  // control indication is relayed data: it goes into the calling thread's own list at once, and
  // takes its turn with that thread's other data.
  int SendLayerOneMsgReq(int type, const char* data, int datalen);
  // What a request whose copy holds `copy_capacity` bytes costs while it is posted to the relay
  // thread.
  static size_t ChargeOfRequest(size_t copy_capacity);
  void SendDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id,
                                    RELAY_HOST_DELETE_CAUSE cause);
  void SendAddUlSlaveHostReq(uint32_t master_host_id, int slave_index);
  void SendHostOffLineReq(uint32_t host_id);
  // What the queries of connections that are not admitted yet may cost the link.
  HostQueryBudget& host_query_budget() { return host_query_budget_; }
  // Relay thread. The gateway's own messages that wait for the link, and the host queries among
  // them.
  size_t own_messages_waiting() const { return send_queue_->own_waiting(); }
  size_t host_queries_waiting() const { return send_queue_->queries_waiting(); }
  // Relay thread. The last write found the socket full.
  bool socket_full() const { return send_queue_->socket_full(); }

  void DoReport(StatisticItem item) override;
  // The relay messages dropped because their host held as much as it may.
  uint64_t refused_over_hold_limit() const {
    return refused_over_hold_limit_.load(std::memory_order_relaxed);
  }

  // For any thread with a message loop.

  // Always 0.
  int SendData(uint32_t source_host_id, uint32_t target_host_id, const char* data, int len);
  int SendDatagram(uint32_t source_host_id, uint32_t target_host_id, const char* data, int len);
  // Takes a client's tagL1_NOTIFY_RELAY_INDICATION with its items, and drops an inconsistent one.
  void SendRelayNotifyMsgData(base::ByteSpan indication);
  // `in_name_of`: the host in whose name a record is relayed, which the host's unregistration
  // follows.
  void AddPacketInfoList(RelayPacket packet, std::optional<uint32_t> in_name_of = std::nullopt);
  // While this thread's messages wait for the relay beyond the high-water mark: true, and `resume`
  // runs on this thread once they are below the low-water mark.
  bool WaitForSendRoom(base::Closure resume);
  size_t CurrentSendBacklog();

  // For the relay thread.

  void Close();
  bool ProcessAndForwardPacket(TcpRelayPacket* message, int arg) override;
  // Null for a host that is not in the table.
  HostNode* GetHost(uint32_t host_id);
  base::Timer* GetKeepAliveTimer() const { return keep_alive_timer_.get(); }

 private:
  static constexpr size_t MAX_BUFFER_NUM = 22;
  static constexpr uint32_t kCallbackMagic = 0xDEADBEAF;

  // One for each connection, so that the late events of an earlier one can be told apart.
  struct EpollCallbackContext {
    uint32_t magic;
    TeskRelayCtrl* ctrl;
    uint64_t generation;
  };

  // In the order of the throughput report.
  enum Counter {
    kTcpTxSize,
    kTcpRxSize,
    kTcpTxPackages,
    kTcpRxPackages,
    kSentIndications,
    kSentSize,
    kReceivedIndications,
    kReceivedSize,
    kCounterCount,
  };

  // The connection (tesk_relay_ctrl.cc).
  int ConnectOnCtrlThread();
  void Reconnect();
  void SetFd(int fd);
  static void EpollEventHander(int fd, const net::IPEndPoint& address, int events, void* context);
  void DispatchEpollEvt(int fd, int events, uint64_t generation);
  // False when the relay has closed the connection.
  bool ProcessRelaySocketDataIn(int fd);
  int ProcessRelayCanWrite(int fd);
  void PostWriter(uint32_t msg_seq);
  void SendBufferredPacket(uint32_t msg_seq);
  void StartKeepAliveTimer();
  void KeepAliveTimerExpired();
  void DumpRelayInterfaceLog(const TcpRelayPacket* message) const;
  bool OnGateWayRegisterResp(TcpRelayPacket* message);
  // Logs the message and returns true, as a handler that is done with it.
  static bool DropShortMessage(const TcpRelayPacket* message);
  void Count(Counter counter, uint64_t amount) {
    counters_[counter].fetch_add(amount, std::memory_order_relaxed);
  }
  const char* ModeName() const;
  // The beginnings of the access lines.
  std::string ToRelay() const;
  std::string FromRelay() const;

  // Outgoing messages (tesk_relay_ctrl_writers.cc).
  void SendRelayPingData();
  void SendGatewayRegistrationReq();
  void SendRelayRegistrationRequest(uint32_t host_id);
  void SendRelayUnregistrationRequestV02(uint32_t host_id);
  void SendRelayShutDownRsp(uint32_t host_id);
  void SendQueryConnectionRequest(uint32_t host_id, uint32_t transaction_id);
  void SendUpdateNextSendHopRequest(uint32_t host_id, uint64_t hop);
  void SendUpdateNextRecvHopRequest(uint32_t host_id, uint64_t hop);
  void SendAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id, base::ByteSpan transport_key,
                            base::ByteSpan auth_key);
  void SendSetCurrentKeyRequest(uint32_t host_id);
  void SendControlIndication(const L1Socket::PacketParseData& record);
  void LogDataSent(uint32_t source_host_id, uint32_t target_host_id, int len);

  // The host table, its requests and their answers (tesk_relay_ctrl_hosts.cc).
  HostNode* AddHost(uint32_t host_id);
  void RemoveHost(uint32_t host_id);
  bool IsAuthenticated(uint32_t host_id);
  // A request on its way to the relay thread, with the copy of its record.
  struct PostedRequest {
    void operator()() { ctrl->SendLayerOneMsgRequest(std::move(*this)); }

    TeskRelayCtrl* ctrl = nullptr;
    int type = 0;
    std::string copy = {};
    // link_losses_ when the request was made, one less while the link was down.
    uint64_t losses = 0;
    BacklogCharge charge = {};
  };
  void SendLayerOneMsgRequest(PostedRequest request);
  // For a request of the calling thread whose message must follow all that was relayed in the
  // host's name before, on any thread: its charge and that barrier.
  RelaySendQueue::OwnRequest AfterRelayedInNameOf(uint32_t host_id);
  // Runs `handle` with the charge and the barrier passed on to the messages that it queues.
  void RunRequest(RelaySendQueue::OwnRequest request, const std::function<void()>& handle);
  // -1 for an unknown type, else 0.
  int HandleLayerOneMsgOnMainThread(int type, const char* data, int datalen);
  // `late` when the link was lost after the query was made.
  void HandleHostQueryReq(const QueryHostReq& request, bool late = false);
  bool HasGone(const QueryHostReq& request);
  // Those of the connections that are still there.
  void SendPendingHostQueries();
  void HandleHostRegisterReq(uint32_t host_id);
  void HandleAddNewKeyReq(const char* data, int datalen);
  void HandleDeleteHostReqFromHandler(uint64_t connection_id, uint32_t host_id,
                                      RELAY_HOST_DELETE_CAUSE cause);
  void HandleHostOffLineReq(uint32_t host_id);
  void HandleAddUlSlaveHostReq(uint32_t master_host_id, int slave_index);
  void ReRegisterAllHostID();
  bool OnRelayQueryConnectionResponse(TcpRelayPacket* message);
  bool OnRelayRegistrationResponse(TcpRelayPacket* message);
  bool OnRelayShutDownRequest(TcpRelayPacket* message);
  bool OnHopResponse(TcpRelayPacket* message, const char* event);
  bool OnRelayUpdateNextSendHopResp(TcpRelayPacket* message);
  bool OnRelayUpdateNextRecvHopResp(TcpRelayPacket* message);
  bool OnRelayAddNewKeyResp(TcpRelayPacket* message);
  bool OnRelaySetCurrentKeyResp(TcpRelayPacket* message);

  // Incoming data and indications (tesk_relay_ctrl_data.cc).
  bool OnRelayDataInd(TcpRelayPacket* message);
  bool OnRelayDatagramInd(TcpRelayPacket* message);
  // Null, after a log line, when the target takes no data.
  const HostNode* FindDataTarget(const char* handler, const RelayDataIndication& indication);
  bool OnRelayControlIndication(TcpRelayPacket* message);
  bool processCtrlIndication_AuthL2Connection(TcpRelayPacket* message,
                                              const RelayControlIndication& indication);
  bool processCtrlIndicationProhibtion(TcpRelayPacket* message, RelayControlIndication indication);
  bool ForwardCtrlIndication(TcpRelayPacket* message, const RelayControlIndication& indication);
  // The clients are not told: their layer-2 connections time out by themselves.
  static bool processCtrlIndication_HostUnreachable(TcpRelayPacket*) { return true; }
  static bool processCtrlIndication_TargetHostUnreachable(TcpRelayPacket*) { return true; }
  // False when the target is not bound.
  bool DeliverCtrlIndication(TcpRelayPacket* message, const RelayControlIndication& indication);
  // True when the host is not bound, and the node was dropped. A node that its host has no room
  // for is dropped too, and counted.
  bool BufferOrSendRelayDataNode(uint32_t host_id, Relay_Protocol_Buffer_Node node);
  // False, after counting the node, when the host has no room for it; else charges it to the host.
  bool TakeIntoHold(tagHOST_CONTEXT& context, Relay_Protocol_Buffer_Node& node);
  // The argument is the verbose level of the trace lines.
  void SendRelayBufferDataToQuic(int trace_level = 1);

  RelayContainer* const container_;
  TeskQuicRelayEventHandle* event_handle_ = nullptr;

  std::atomic<int> fd_{0};
  std::atomic<uint64_t> link_losses_{0};
  uint64_t generation_ = 0;
  // Kept for good: nothing says when the last event of a closed connection has passed.
  std::deque<EpollCallbackContext> callback_contexts_;
  bool relay_has_spoken_ = false;  // On the current connection.
  const std::unique_ptr<RelayPacketFormat::RelayPacketSequence> packet_sequence_;
  const std::unique_ptr<RelaySendQueue> send_queue_;
  std::atomic<bool> writer_posted_{false};
  // Relay thread: what the request that it is handling passes on to its messages.
  RelaySendQueue::OwnRequest request_;
  const uint32_t keep_alive_interval_;  // Seconds.
  std::unique_ptr<base::Timer> keep_alive_timer_;
  // By message type.
  std::array<std::atomic<uint8_t>, kRelayVersionTableSize> relay_versions_;

  std::map<uint32_t, HostNode> host_node_map;
  // The latest transaction of each host query made while the link was down.
  std::map<uint32_t, uint32_t> pending_queries_;
  // A back gateway unregisters a host when its last link has gone, and its node before that.
  std::unordered_set<uint32_t> hosts_to_unregister_;
  // The lists of the current read pass; the first `open_lists_` are in use.
  std::array<RelayHostList, MAX_BUFFER_NUM> protocol_buffer_list_;
  size_t open_lists_ = 0;

  std::atomic<uint32_t> datagram_counter_{0};
  std::array<std::atomic<uint64_t>, kCounterCount> counters_{};
  std::atomic<uint64_t> refused_over_hold_limit_{0};
  HostQueryBudget host_query_budget_;

  // These only label log lines.
  std::atomic<uint32_t> data_sent_count_{0};
  uint32_t data_seq = 0;
  uint32_t deliver_msg_seq = 0;
};
