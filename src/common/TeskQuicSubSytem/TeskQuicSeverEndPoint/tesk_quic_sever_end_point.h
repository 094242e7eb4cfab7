#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/callback.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/add_multi_host_request.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/admission_book.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/dispatcher_owner.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_counters.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/stranger_holdings.h"
#include "include/orvel/rw_lock.h"
#include "net/base/ip_endpoint.h"
#include "service/statistic/reporter.h"

namespace base {
class MessageLoop;
}
namespace kry {
class semaphore;
}
namespace net {
class QuicConfig;
class TeskQuicConnectionHelper;
class TeskQuicDispatcher;
struct QuicCryptoConfig;
}  // namespace net

class ProtocolMessage;
class QuicEngine;
struct evtHostQueryRsp;

// The listening side of one engine: turns plausible first packets into server connections and
// keeps the registry of them. Owned by the engine, and lives until the process ends.
//
// The tables belong to the dispatch loop, the protocol thread of the listening descriptor. Methods
// run there unless they say otherwise. On layer 1 at most one connection holds a host id, from its
// creation to its removal, so whatever is filed under a host belongs to that one connection.
class TeskQuicSeverEndPoint : public SocketDataInIF, public IReporter, public net::DispatcherOwner {
 public:
  // At most this many connections have had no hello accepted. A first packet that finds them all
  // there closes one, drawn at random, that still waits for the relay's answer, or is dropped.
  static constexpr size_t kMaxUnestablishedConnections = AdmissionBook::kMaxUnestablished;
  // Datagrams that wait, all connections together, for their connection's relay answer.
  static constexpr size_t kMaxWaitingNewcomers = AdmissionBook::kMaxWaitingNewcomers;

  explicit TeskQuicSeverEndPoint(QuicEngine* engine);
  TeskQuicSeverEndPoint(const TeskQuicSeverEndPoint&) = delete;
  TeskQuicSeverEndPoint& operator=(const TeskQuicSeverEndPoint&) = delete;
  ~TeskQuicSeverEndPoint() override;

  // Opens the listening socket, from any thread, and returns its number; 0, after an error line,
  // when the address cannot be bound (the socket is then left to the process's end).
  // A further call moves the dispatch loop, so it must come before any traffic.
  uint32_t createEndpoint(const net::IPEndPoint& address);

  // For any thread.

  QuicEngine* getQuicEngine() const { return engine_; }
  int GetLayer() const override { return layer_; }
  // Null until createEndpoint has finished.
  base::MessageLoop* getDispatchThread() const {
    return dispatch_loop_.load(std::memory_order_acquire);
  }
  void CheckRunOnDispatchThread() const;
  void GetJWSKeyPair(const std::string& name, std::string& first, std::string& second,
                     uint32_t& value);
  static void ClearReserveBits(char* data);

  // Whether the connection exists and its host has authenticated, whatever its latest datagram
  // was: a stranger can send junk under any connection id.
  bool CheckConnectionStatus(uint64_t connection_id) const;
  // Hands the message to the connection, unless that is gone or closing.
  void ForwardProtocolMessage(uint64_t connection_id, std::unique_ptr<ProtocolMessage> message);
  // Closes the host's connection with `cause`. Waiting for its removal is not for the dispatch
  // loop, nor for the connection's.
  void SendRemoveClientByHostIDReq(uint32_t host_id, QC_ERROR_TYPE cause, bool need_wait);
  void SendStopL1ByPassCtrlIndication(uint64_t connection_id);
  // Tells layer 1 to make the client connect again. Does nothing on layer 1.
  void RequestL2ToReconnect(uint64_t connection_id);
  void DoReport(StatisticItem item) override;
  EndpointCounters::Totals CounterTotals() const;

  // For a server connection, on its own loop. `fd`, its descriptor, tells it from a successor.

  // A hello was accepted.
  void OnEvtConnected(uint32_t host_id, uint64_t connection_id);
  void SendOnEvtConnected(uint32_t host_id, uint64_t connection_id);
  // `handled` runs on the dispatch loop once the request has been handled or dropped.
  void SendAddMultiHost(uint64_t connection_id, const CLIENT_L1_ADD_MULTI_HOST_REQ& request,
                        base::Closure handled = {});
  void SendEvtL2Timeout(uint32_t host_id);
  // The close has begun: no relay answer is forwarded from now on.
  void NotifyHostPrepareDelete(uint32_t host_id, int fd);
  // The close has finished. Stops the descriptor's events here and posts RemoveClient.
  void SendEvtClosed(uint64_t connection_id, uint32_t reason, int fd);
  // A datagram under the caller's own id came before its relay answer, and waits beside its first
  // packet for it. False, and the datagram dropped, when too many wait.
  bool SendDatagramBeside(uint64_t connection_id, int fd, Newcomer datagram);
  // The relay has answered for the caller's host, which has not authenticated: the host's first
  // packets are judged by `proof` from now on, until the hold time ends or the host changes, and
  // so is what waits beside the caller, whose own first packet proves the host, with the number
  // given, or not. The caller hears the outcome through SendAnswerJudged.
  void SendAnswerReached(uint64_t connection_id, int fd, std::unique_ptr<evtHostQueryRsp> answer,
                         AdmissionBook::Proof proof, std::optional<uint64_t> proven_number);
  // The caller, whose hello was accepted, has taken a packet under its keys since: no later
  // attempt of its host displaces it from now on.
  void SendHeardSinceHello(uint64_t connection_id, int fd);
  // A hop restart that found no room in the host queries' bounds, or addresses waiting for it,
  // waits its turn under its peer address as a first packet does. At its turn the connection gets
  // the ticket and the datagram back through SendHopTurn, if it is still there. False, and the
  // datagram dropped, when too many wait.
  bool SendHopToWait(uint64_t connection_id, int fd, const net::IPEndPoint& self,
                     const net::IPEndPoint& peer, net::QuicEncryptedPacket packet);
  // RemoveClient unbinds too, so a closing connection need not call this.
  void SendUnbindHostID2ConnectionIDReq(uint32_t host_id, int fd);
  // `thread_index` is the calling thread's. Takes no lock.
  void AddCounter(int thread_index, EndpointCounterIndex counter, uint32_t value);

  // This gateway changes the host's hops or keys at the relay, so that a kept answer no longer
  // holds. Any thread.
  void SendForgetAnswer(uint32_t host_id);

  // The pending-delete marks have their own lock: any thread.
  bool HostInPendingDeleteStatus(uint32_t host_id) const;
  void RemoveHostInPendingDelete(uint32_t host_id, int fd);

  // Admission.

  // A ticket for a host query from `from`, unless the bounds are full or addresses wait their turn
  // before it. Any thread.
  std::optional<HostQueryTicket> TryReserveHostQuery(const net::IPAddressNumber& from);
  bool processSocketDataIn(int fd, const net::IPEndPoint& self, const net::IPEndPoint& peer,
                           char* data, int length) override;
  void HanderNewConnection(const net::IPEndPoint& self, const net::IPEndPoint& peer,
                           net::QuicEncryptedPacket packet) override;
  void HanderConnectionUnkownPacket(const net::IPEndPoint& self, const net::IPEndPoint& peer,
                                    uint64_t connection_id) override;
  void NotifyDispatcherError(net::QuicErrorCode error) override;
  void processInvalidQuicPacket(uint64_t connection_id);

  // The registry. A look-up that finds nothing gives null or 0.

  TeskQuicServer* GetQuicServer(uint64_t connection_id) const;
  uint64_t GetConnectionIdByHostId(uint32_t host_id) const;
  TeskQuicServer* GetQuicMasterServer(uint32_t host_id) const;
  base::MessageLoop* GetMessageLoopByConnectionId(uint64_t connection_id) const;
  size_t connection_count() const { return connections_by_fd_.size(); }
  size_t accepted_id_count() const { return accepted_ids_.size(); }
  // Connections that have had no hello accepted and were not closed to make room.
  size_t unestablished_count() const { return book_.unestablished_count(); }
  // Closed to make room.
  size_t evicted_count() const { return book_.evicted_count(); }
  // Whether the connection was closed to make room, and is not yet removed.
  bool IsEvicted(uint64_t connection_id) const;
  // Datagrams that wait for a connection's relay answer, or are on their way to the book. Any
  // thread.
  size_t waiting_newcomer_count() const { return book_.waiting_newcomer_count(); }
  // What admission holds; the newcomers' places may be taken on any thread.
  AdmissionBook& admissions() { return book_; }
  // Addresses whose first packets wait for room in the host queries' bounds.
  size_t waiting_address_count() const { return book_.turns().size(); }
  // What strangers have made the endpoint and its relay link hold, given to `report` on the
  // dispatch loop. Any thread, once the endpoint listens.
  void GatherStrangerHoldings(std::function<void(const StrangerHoldings&)> report);

  // Unfiles the connection and posts it to its own loop to be deleted.
  void RemoveClient(uint64_t connection_id, int fd);
  // `semaphore`, if any, is signalled once the connection is removed, or at once without one.
  void HandleRemoveClientByHostID(uint32_t host_id, QC_ERROR_TYPE cause, kry::semaphore* semaphore);
  void HandleUnbindHostID2ConnectionID(uint32_t host_id, int fd);
  void HandleOnEvtConnected(uint32_t host_id, uint64_t connection_id);
  void HandleAddMultiHostReq(uint64_t connection_id, const CLIENT_L1_ADD_MULTI_HOST_REQ& request);
  void HandleEvtL2Timeout(uint32_t host_id);
  void HandleDoReport(StatisticItem item);

 private:
  struct FirstPacket;
  struct Client;

  // Names this endpoint's engine to AccessPrefix.
  static constexpr const char* kThisEngine = nullptr;

  // Admission: tesk_quic_sever_end_point.cc.
  void RegisterAsReporter();
  void TimeQueriesBy(HostQueryBudget& budget);
  // Forgets the kept answers past their hold, and sets the alarm for the next.
  void ForgetKeptAnswersInTime();
  // `ticket`, if any, pays for the connection's host query: the packet has had its turn.
  void Admit(FirstPacket first, std::optional<HostQueryTicket> ticket);
  void OfferToHolder(Client& holder, FirstPacket first, AdmissionBook::Verdict verdict);
  void HandleAnswerReached(uint64_t connection_id, int fd, std::unique_ptr<evtHostQueryRsp> answer,
                           AdmissionBook::Proof proof, std::optional<uint64_t> proven_number);
  // With the host's kept answer if there is one, or else with a query.
  void OpenSuccessor(Newcomer successor);
  // kDirectionNone, and -1, refuse the packet.
  // The host that a first packet under `connection_id` names; 0 on layer 2, where no connection
  // holds a host.
  uint32_t HostNamedBy(uint64_t connection_id) const;
  UniqueFdDirection DirectionOfLink(const FirstPacket& first);
  // Nothing when the connection asks the relay nothing, and an empty ticket when the budget of host
  // queries has no room for it, or others wait for room before it.
  std::optional<HostQueryTicket> ReserveHostQuery(const FirstPacket& first);
  // Posts `task` to the dispatch loop with a place among the datagrams that wait, which it is
  // given; false, and nothing posted, when none is left.
  template <typename Task>
  bool PostWithPlace(Task task);
  // Keeps the packet as its address's newest until a place comes free for the address.
  void WaitForTurn(FirstPacket first);
  // Gives the places free in the host queries' bounds to the addresses that have waited longest.
  void GiveTurns();
  void GiveTurnsWhenTheRateRenews(HostQueryBudget& budget);
  int OpenDescriptor(const FirstPacket& first);
  // With `kept`, the connection takes the relay's earlier answer and asks nothing; with `ticket`
  // it asks with that.
  void OpenConnection(FirstPacket first, const AdmissionBook::KeptAnswer* kept = nullptr,
                      std::optional<HostQueryTicket> ticket = std::nullopt);
  std::string DescribeNewConnection(const FirstPacket& first) const;
  std::string DescribeLink(const FirstPacket& first) const;

  // The registry: tesk_quic_sever_end_point_registry.cc.
  Client* FindClient(uint64_t connection_id) const;
  Client* FindHostHolder(uint32_t host_id) const;
  void FileClient(std::unique_ptr<Client> client);
  // `successor` becomes the newcomer chosen to open the host's next connection, if any.
  std::unique_ptr<Client> UnfileClient(Client& client, std::unique_ptr<Newcomer>& successor);
  void BindConnectedHost(uint32_t host_id, Client& client);
  void ReportHostOffLineIfLastLink(uint32_t host_id, uint64_t removed_id);
  // 0 for none.
  uint64_t ConnectionToRemove(uint32_t host_id, QC_ERROR_TYPE cause) const;

  // Events and statistics: tesk_quic_sever_end_point_events.cc.
  void OnSlaveLinkConnected(uint32_t host_id);
  void OnMasterLinkConnected(uint32_t host_id, uint64_t connection_id);
  void MarkSlaveReady(TeskQuicServer& master, uint32_t slave_host_id);
  const CLIENT_L1_ADD_MULTI_HOST_REQ* PlanToRestore(TeskQuicServer& master, uint32_t host_id) const;
  void AskClientToReconnect(uint64_t connection_id);
  void ReportRoundTripTimes();

  // Fatal before createEndpoint.
  base::MessageLoop* DispatchLoop() const;
  bool OnDispatchLoop() const;
  bool IsBackGatewayLayerOne() const;
  std::string LogPrefix(const char* operation) const;
  std::string AccessPrefix(const char* from, const char* to, const char* operation) const;

  QuicEngine* const engine_;
  const int layer_;
  const std::unique_ptr<net::TeskQuicConnectionHelper> helper_;
  const std::unique_ptr<net::QuicConfig> config_;
  const std::unique_ptr<net::QuicCryptoConfig> crypto_config_;

  // Written by createEndpoint before it publishes the dispatch loop.
  std::map<uint64_t, std::unique_ptr<net::TeskQuicDispatcher>> dispatchers_by_number_;
  std::map<net::IPEndPoint, net::TeskQuicDispatcher*> dispatchers_by_address_;
  uint32_t endpoint_count_ = 0;
  std::optional<EndpointCounters> counters_;
  std::atomic<base::MessageLoop*> dispatch_loop_{nullptr};

  // The dispatch loop takes the lock only to change the table; other threads to read it.
  mutable kry::RWLock connections_lock_;
  std::unordered_map<uint64_t, std::unique_ptr<Client>> connections_by_id_;

  std::map<int, Client*> connections_by_fd_;
  std::unordered_map<uint32_t, Client*> host_holders_;
  std::unordered_map<uint32_t, Client*> connected_hosts_;
  AdmissionBook book_;
  // How many addresses wait their turn, for the threads on which places come free.
  std::atomic<size_t> waiting_addresses_{0};
  std::atomic<bool> turns_posted_{false};
  bool hears_of_free_places_ = false;
  // Whether turns are to be given again when the rate's interval ends. Dispatch loop only.
  bool turns_alarm_set_ = false;
  // The clock that the kept answers age by, if not the steady one.
  HostQueryBudget* answers_clock_ = nullptr;
  // The real time at which the alarm for the next kept answer to go rings, and the one that counts.
  std::optional<std::chrono::steady_clock::time_point> answers_alarm_at_;
  uint64_t answers_alarm_ = 0;
  // Many connections have waited at once since the table was last empty of them.
  bool crowded_ = false;
  // Never shrinks: its size is reported as the total of users.
  std::unordered_set<uint64_t> accepted_ids_;
  // Kept for a master that reconnects.
  std::unordered_map<uint32_t, CLIENT_L1_ADD_MULTI_HOST_REQ> multi_host_requests_;

  mutable kry::RWLock pending_delete_lock_;
  // The descriptor of each host's closing connection.
  std::unordered_map<uint32_t, int> pending_delete_hosts_;
};
