#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/memory/weak_ptr.h"
#include "base/time/time.h"
#include "byPassL1/bypass_connection_if.h"
#include "common/SharedOutInterface/control_indication.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/qc_error_type.h"
#include "common/SharedOutInterface/relay_handle_interface.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/SharedOutInterface/socket_event.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/admission_book.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/endpoint_counters.h"
#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"
#include "common/TeskQuicSubSytem/relay/host_query_budget.h"
#include "common/TeskQuicSubSytem/relay/relay_requests.h"
#include "common/TeskQuicSubSytem/session/closing_streams.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/quic_clock.h"
#include "net/quic/quic_error_codes.h"
#include "net/quic/quic_tag.h"

namespace kry {
class semaphore;
}
namespace net {
class QuicAlarm;
class QuicConfig;
class QuicEncryptedPacket;
class TeskQuicConnectionHelper;
class TeskQuicDataStream;
class TeskQuicSession;
}  // namespace net

class LogItem;
class ProtocolMessageTransfer;
class QuicEngine;
class TeskQuicKeyExchangeManager;
class TeskQuicRelayEventHandle;
class TeskQuicServerByPassHelp;
class TeskQuicServerObserver;
class TeskQuicServerState;
class TeskQuicSeverEndPoint;
class lumoSocketNode;
struct evtAddNewKeyRsp;
struct evtHostQueryRsp;
struct evtHostRegRsp;

// The accepting side of one client connection: verifies the host, answers its hellos and links its
// streams to the stream node and the relay. It outlasts the sessions that it builds, one for each
// packet-number hop or reset.
//
// Owned by the endpoint's table. It is built on the dispatch loop, and then lives and is deleted on
// the loop of its descriptor. Only the members marked so may be used from elsewhere.
class TeskQuicServer final : public RelayHandleInterface,
                             public SocketDataInIF,
                             public TranferMessageInterface,
                             public ByPassServerIf,
                             public KeyExchangeServerIf {
 public:
  using PacketPtr = std::unique_ptr<net::QuicEncryptedPacket>;
  using StatePtr = std::shared_ptr<TeskQuicServerState>;

  // What the session reported during the latest datagram. It is acted on afterwards, because a
  // session cannot be replaced from inside its own callback.
  enum SessionState : uint32_t {
    SESSION_GOOD = 0,
    SESSION_RESET = 1,
    PACKET_HOP_RECVED = 3,  // Lasts until the hop has been verified.
    SESSION_CLOSED = 4,     // Final.
    BAD_PACKET_RECVED = 5,
  };

  // The relay's verdict on a host. It may send other values.
  enum HostState : uint32_t {
    kHostNormal = 0,
    kHostInvalid = 1,
    kHostDeleted = 2,
    kHostInsufficientBalance = 3,
  };

  static constexpr size_t kLinkCount = kMaxSlaveIndex + 1;
  static constexpr uint32_t L1_SOCKET_RESERVER_STREAM_MAX = 10;

  TeskQuicServer(TeskQuicSeverEndPoint* endpoint, int sock_fd, uint64_t connection_id);
  TeskQuicServer(const TeskQuicServer&) = delete;
  TeskQuicServer& operator=(const TeskQuicServer&) = delete;
  // The close task must have run, unless no session was ever built.
  virtual ~TeskQuicServer();

  // Identity and condition. Any thread.

  uint64_t connection_id() const override { return conn_id_; }
  int GetSocketFd() const override { return sock_fd_; }
  int GetWriterFd() override { return sock_fd_; }
  base::MessageLoop* GetMessageLoop() override { return loop_; }
  base::MessageLoop* GetMessageLoopByQuicFd() const;
  TeskQuicSeverEndPoint* container() const { return endpoint_; }
  const char* WorkModeName() const override;
  int GetLayer() const { return layer_; }
  int getLayer() const override { return layer_; }
  bool IsLayerOne() const { return layer_ == TESK_LAYER_1; }
  bool IsLayerTwo() const { return layer_ == TESK_LAYER_2; }
  // Null on layer 1.
  LumoSocketLowPort* GetLayerTwoPort() const override;
  kry::DatabaseServiceIf* db() const override;
  // Null except on layer 1 of a gateway.
  TeskQuicRelayEventHandle* relay_events() const;
  HostQueryBudget* host_query_budget() const;
  static LogItem* GetSignalLog();

  // 0 until host verification has started on the connection's loop.
  uint32_t get_host_id_in_tag() const { return tag_host_id_; }
  uint32_t GetHostId() const { return tag_host_id_; }
  bool IsRestorableHost() const { return IsRestorableHostId(tag_host_id_); }
  uint64_t GetLumoNodeID() const { return lumo_node_id_; }
  net::IPEndPoint remtoe_addr() const;
  // Also true before the host has authenticated.
  bool CheckQuicSessionStateGood() const { return quic_session_state_ == SESSION_GOOD; }
  // From the host query until the relay's answer to it, or the close.
  bool AwaitsRelayAnswer() const { return awaiting_relay_answer_; }
  bool closed() const { return quic_session_state_ == SESSION_CLOSED; }
  // From the first accepted hello until the close, also while a hop is being verified.
  bool IsEstablished() const { return authenticated() && !closed(); }
  // The statistics as of the first datagram after the previous call.
  net::QuicConnectionStats GetStat();

  // The links of a multi-link host. Any thread.

  bool HasSlave() const;
  uint32_t GetSlaveCount() const;
  UniqueFdDirection GetDirection(uint32_t index) const;
  // `directions` points to kLinkCount bytes.
  void SetSlave(uint32_t count, const void* directions);
  void SetSlavePrachOk(uint32_t host_id);
  bool IsCanStartHostRegister() const;

  // Requests that run on the connection's loop. Any thread.

  // What pays for the host query of the verification that follows. Before SendVerifyHostReq.
  void TakeHostQueryTicket(HostQueryTicket ticket) { host_query_ticket_ = std::move(ticket); }
  void SendVerifyHostReq(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                         uint64_t connection_id, PacketPtr packet);
  // Verification with an answer that the relay gave for the host before, which is not asked again.
  void SendVerifyHostReq(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                         uint64_t connection_id, PacketPtr packet,
                         std::unique_ptr<evtHostQueryRsp> answer);
  // The endpoint has judged what waited beside the first packet by the relay's answer. `later`, if
  // any, is a datagram under this connection's own id that proves the host; it takes the first
  // packet's place unless that proves the host too.
  void SendAnswerJudged(std::unique_ptr<Newcomer> later);
  // A hop restart of this connection that waited its turn has it: the connection restarts at the
  // hop with `ticket`, unless it has closed or begun another meanwhile.
  void SendHopTurn(HostQueryTicket ticket, const net::IPEndPoint& peer_address,
                   net::QuicEncryptedPacket packet);
  // The budget has stopped counting the host query of that transaction: if it is still the one
  // that the connection waits for, the connection gives up on the relay's answer.
  void SendHostQueryExpired(uint32_t transaction_id);
  void SendReqNewConnectionIn(const net::IPEndPoint& self_address,
                              const net::IPEndPoint& peer_address, uint64_t connection_id,
                              PacketPtr packet);
  int SendProtocolMessage(std::unique_ptr<ProtocolMessage> message) override;
  void SendDeleteRequest(QC_ERROR_TYPE cause);
  // Makes way for another connection of the same host. False, with nothing changed, while this one
  // is established. Otherwise it accepts no hello from now on, and its removal follows.
  bool CloseUnlessEstablished();
  // Makes way for the host's later attempt as well after a hello was accepted, as long as nothing
  // has come under the keys since: a recording of an attempt can be sent again, not continued.
  // False, with nothing changed, once something has.
  bool CloseUnlessHeardSinceHello();
  // Its hello was accepted, and a packet under its keys has come since.
  bool heard_since_hello() const { return standing_ == Standing::kHeard; }
  void TryStartHostRegisterToRelay(uint32_t host_id);
  void TrySendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                               const std::string& transport_key,
                               const std::string& auth_key) override;
  void TrySendSetCurrentKeyToRelay() override;
  void SendAddMultiHostResp(uint32_t result);
  void SendStopLayerOneByPassReq();

  // Threads that wait for the removal. Dispatch loop only.

  void StartSyncWaiting(const char* name, kry::semaphore* semaphore);
  void ReleaseSyncWaiting(const char* name);

  // Sessions and closing: tesk_quic_server.cc.

  // Null while the host is being verified, and after the close.
  net::TeskQuicSession* sessions() const { return session_.get(); }
  TeskQuicKeyExchangeManager* GetKeyExchangeManager() const { return key_exchange_manager_.get(); }
  void GetJWSKeyPair(const std::string& key_id, std::string& first, std::string& second,
                     uint32_t& value);
  // Fatal on another thread.
  bool CheckRunOnQuicServerThread() const;
  // Never from inside a call of the session.
  void SessionReset(bool rebuild);
  // The one way to close. `cause` is a QC_ERROR_TYPE or a QUIC error.
  void onEvtConnectClosed(int cause);
  void ReleaseContext();

  // Admission: tesk_quic_server_admission.cc.

  // True only when a normal host was admitted.
  bool ProcessRelayQueryHostResponse(const evtHostQueryRsp* answer);
  HostState host_state() const { return host_state_; }
  // Whether the hello's verify value is its host id masked with the hexadecimal `key_text`.
  bool VerifyL1HostQueryKey(const char* key_text, int length);
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool ok, QC_ERROR_TYPE cause);
  void OnSaveDBError() override;

  // Datagrams: tesk_quic_server_input.cc.

  bool processSocketDataIn(int fd, const net::IPEndPoint& self_address,
                           const net::IPEndPoint& peer_address, char* data, int length) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id);

  // Hellos: tesk_quic_server_hello.cc.

  void evtCHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options);
  // Accepting may close the connection too, so the caller looks at closed() afterwards.
  void doConnected();
  void doDisConnected(QC_ERROR_TYPE cause);
  TeskConnectionOption* getTeskConnectionOption() override;
  void SetTeskConnectionOption(TeskConnectionOption* options) { connection_option_ = options; }
  const std::string& ClientVersion(InferfaceGroup group) const;
  bool ClientSupportFeature(FeatureInBasicGroup feature) const;

  StatePtr GetQuicServerStateSetup() const { return setup_state_; }
  StatePtr GetQuicServerStateActive() const { return active_state_; }
  StatePtr GetQuicServerStateResume() const { return resume_state_; }
  void SetQuicServerState(StatePtr state) { current_state_ = std::move(state); }

  // The session's events: tesk_quic_server_events.cc.

  void onEvtConnected(bool connected, uint32_t cause);
  void OnEvtCHLOMessageIn();
  void OnConnectionTimeoutEvt(net::QuicErrorCode error) override;
  // Always false: the session is replaced after the datagram, not closed.
  bool OnConnectionReset(uint64_t nonce_proof);
  void OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number);
  void OnUnableProcessPacket(net::QuicErrorCode error, const net::QuicEncryptedPacket& packet);
  void OnAlternativeDecrypterSuccess();
  void OnKeyExchangeTrigger(int event);

  // Streams and the stream node: tesk_quic_server_streams.cc.

  // Data for a stream that is not there is dropped, and counts as taken.
  int writeData(uint64_t connection_id, uint32_t stream_id, const iovec* data,
                uint32_t count) override;
  void SetDataStreamAvaliable(bool available) { data_stream_available_ = available; }
  bool IsDataStreamAvaliable() const { return data_stream_available_; }
  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream);
  void OnResetStream(int stream_id);
  void OnClosedStream(int stream_id);
  void OnTryCloseStream(int stream_id);
  void OnCongestionWindowChange(uint64_t max_bytes_in_flight);

  // Messages and the bypass: tesk_quic_server_messages.cc.

  void SendTransferMessage(uint8_t type, const char* data, uint32_t length) override;
  void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) override;
  // The low half of `value` is the target host.
  void SendCtrlInidication(TESK_CONTROL_INDICATION_TYPE type, uint64_t value, const char* data,
                           uint32_t length);
  void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) override;
  void OnHoleTestDone(HoleTestResult result) override;
  void StopLayerOneByPassMode() override;

  // Keys and the deadlines that follow their lifetime: tesk_quic_server_keys.cc.

  // False when nothing was installed.
  bool ResetEncrypter(const std::string& key) override;
  bool ResetDecrypter(const std::string& key);
  bool ResetAlternativeDecrypter(const std::string& key) override;
  void RequestL2ToReconnect(uint64_t connection_id) override;
  void SetConnectionInitTimeout(int64_t idle_seconds);
  void SetConnectionTimeout(int idle_seconds) override;
  // Raises `overall` to its minimum and keeps `idle` below it.
  static void CalculateTimeout(int64_t& overall, int32_t& idle);

  // Registration: tesk_quic_server_registration.cc.

  // Lets the client's frames through to the relay, unless that refused the host.
  bool processRelayHostRegisterResponse(uint64_t connection_id, uint32_t host_id, bool failed);

 private:
  static constexpr uint64_t kInitialSendHop = 400'000;

  // The first hello, on this loop, and a rival's first packet, on the dispatch loop, race to end
  // kUnproven; the first packet that this loop takes after the hello, and a rival's first packet
  // of a later hop, race to end kAuthenticated. The outcome is final.
  enum class Standing : uint8_t { kUnproven, kAuthenticated, kHeard, kDisplaced };

  struct Links {
    bool has_slave_ = false;
    uint32_t slave_count_ = 0;
    std::array<UniqueFdDirection, kLinkCount> slave_directions_{};
    std::array<bool, kLinkCount> slave_ready_{};
  };

  // What is known of the current session, and starts afresh with the next.
  struct SessionFacts {
    bool hello_accepted = false;
    bool has_encrypter = false;
    std::string decrypter_key;
    std::string alternative_key;
  };

  // How every log line starts; formats nothing until it is written.
  struct LogPrefix {
    const TeskQuicServer& server;
    const char* operation;
  };
  friend std::ostream& operator<<(std::ostream& os, const LogPrefix& prefix);
  LogPrefix Prefix(const char* operation) const { return {*this, operation}; }

  // The task is dropped if this object goes first, so it may capture `this`.
  template <typename Task>
  void Post(const tracked_objects::Location& from, Task task);
  template <typename Task>
  void RunOrPost(const tracked_objects::Location& from, Task task);

  bool authenticated() const {
    const Standing standing = standing_;
    return standing == Standing::kAuthenticated || standing == Standing::kHeard;
  }
  void NoteHeardSinceHello();
  static uint32_t NewTransactionId();
  void SetSessionState(SessionState state);
  void Count(EndpointCounterIndex counter);

  // Sessions and closing.
  void InitQuicServerState();
  net::TeskQuicSession* CreateNewQuicConnection(const net::IPEndPoint& self_address,
                                                const net::IPEndPoint& peer_address);
  net::QuicConfig MakeConfig() const;
  void DeleteQuicSession();
  void EmptyQueue();
  void WaitProtocolCloseFinishedNotify(uint64_t connection_id, uint32_t host_id, int cause);
  void CountClose(int cause);

  // Admission.
  void HandleVerifyHostReq(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                           uint64_t connection_id, PacketPtr packet,
                           std::unique_ptr<evtHostQueryRsp> answer = nullptr);
  void TakeOverHost(std::unique_ptr<evtHostQueryRsp> answer);
  // A datagram under this connection's own id that came while the relay was asked.
  void WaitBesideFirstPacket(const net::IPEndPoint& peer_address, const char* data, int length);
  // The keys and the receive hop of the relay's answer to this connection.
  AdmissionBook::Proof OwnProof() const;
  bool ProvesHost(const net::QuicEncryptedPacket& packet) const;
  void HandleAnswerJudged(std::unique_ptr<Newcomer> later);
  // Admits by the first packet, or refuses. `first_admission`: the host has not authenticated
  // before, so its first packet must open with its keys; `proven` says whether it does, when that
  // is known already.
  bool JudgeFirstPacket(bool first_admission, std::optional<bool> proven = std::nullopt);
  void StoreAddresses(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                      uint64_t connection_id);
  void QueryHostAtRelay();
  class HostQueryTimeout;
  void StartHostQueryAlarm(std::chrono::steady_clock::duration patience);
  // The budget looks at its clock, and says whether the query has run out of patience.
  net::QuicTime OnHostQueryAlarm();
  void GiveUpOnRelay();
  void SaveQueryHostResponse(const evtHostQueryRsp* answer);
  bool ActOnHostState();
  void VerifyHostAgainstStore();
  void ReadHopFromDb(uint64_t connection_id);
  void ReadKeyFromDb(uint64_t connection_id);
  uint64_t FirstPacketNumber() const;
  void AdmitAtHop(const char* late_hello_warning);
  void HanderNewConnectionIn(const net::IPEndPoint& self_address,
                             const net::IPEndPoint& peer_address, uint64_t connection_id,
                             PacketPtr packet);
  void HanderNewConnectionInWithHopNumber(const net::IPEndPoint& self_address,
                                          const net::IPEndPoint& peer_address,
                                          uint64_t connection_id, PacketPtr packet,
                                          uint64_t send_hop, uint64_t recv_hop_base);
  void FailProcessingOfQueryHostResponse(QC_ERROR_TYPE cause);

  // Datagrams.
  void processSocketDataIn(const net::IPEndPoint& peer_address, const char* data, int length);
  static void ClearReserveBits(char* data);
  void RefreshStats();
  void PostProcessingOfPacket(const net::IPEndPoint& peer_address, const char* data, int length);
  void PostProcessingForRecvHopUpdate(const char* data, int length);
  void PostProcessingForPacketHop(const net::IPEndPoint& peer_address, const char* data,
                                  int length);
  // Drops the session and verifies the datagram as the host's first packet, with the ticket held.
  void RestartAtHop(const net::IPEndPoint& peer_address, const char* data, int length);
  void PostProcessingForReset(const char* data, int length);
  uint64_t IncreaseNextRecvHop(uint64_t current_packet_number);
  bool ignores_hops() const { return IsLayerTwo() && IsRestorableHost(); }

  // Hellos.
  bool NamesOwnHost(TeskConnectionOption* options) const;
  void RejectForHostState(QC_ERROR_TYPE cause);
  void evtL1CHLOMessageIn(uint64_t connection_id, TeskConnectionOption* options);
  void evtL2CHLOMessageIn(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                          uint64_t connection_id);
  void ApplyReserveBits(TeskConnectionOption& options, const char* log_text);
  void LogQuicConnectionType(TeskConnectionOption* options) const;
  void AnswerHello(QC_ERROR_TYPE cause);
  void ReportVersionInfor(TeskConnectionOption* options);
  void ReportSupportedFeature();

  // The session's events.
  void TakeHostFromHello(bool connected);
  void OnIdleTimeout();
  bool IsUndecryptableHop(net::QuicErrorCode error, const net::QuicEncryptedPacket& packet) const;

  // Streams and the stream node.
  void reserveDataStream(uint32_t host_id);
  void CreateNode(uint32_t host_id);
  void RemoveNode();
  void ForgetStream(int stream_id);
  void TryFindClosingStream();

  // Messages.
  void HandleProtocolMessage(std::unique_ptr<ProtocolMessage> message);
  void HandleHostRegRsp(const evtHostRegRsp& answer);
  void HandleAddNewKeyRsp(const evtAddNewKeyRsp& answer);
  void ProcessTransferMessage(uint8_t type, const std::string& message);
  void ProcessByPassMessage(uint8_t type, const std::string& message);
  void HandleAddMultiHostResp(uint32_t result);

  // Keys and deadlines.
  void InstallInitialDecrypters();
  bool CanInstallKey() const;
  net::QuicTag PacketProtectionAlgorithm(const char* operation) const;
  void RaiseKeyEvent(int event, std::string_view data = {});
  int64_t SecondsUntilKeyDeadline();
  void SetDeadlines(net::QuicTime::Delta overall, net::QuicTime::Delta idle);

  // Registration.
  Links links() const;
  bool registers_itself() const;
  void HandleStartHostRegisterToRelay(uint32_t host_id);
  void ActivateSlaveLink();
  void HandleSendAddNewKeyToRelay(uint32_t transport_key_length, uint32_t auth_key_length,
                                  const std::string& transport_key, const std::string& auth_key);
  void HandleSendSetCurrentKeyToRelay();

  TeskQuicSeverEndPoint* const endpoint_;
  QuicEngine* const engine_;
  // Each small member sits beside others of its size, so that the connection packs without padding.
  const int sock_fd_;
  const int layer_;
  const uint64_t conn_id_;
  base::MessageLoop* const loop_;
  const int thread_index_;

  std::atomic<SessionState> quic_session_state_ = SESSION_GOOD;
  std::atomic<Standing> standing_ = Standing::kUnproven;
  std::atomic<uint32_t> tag_host_id_ = 0;
  std::atomic<uint64_t> lumo_node_id_ = 0;
  std::atomic<bool> data_stream_available_ = false;
  std::atomic<bool> stats_taken_ = false;
  std::atomic<bool> awaiting_relay_answer_ = false;
  RELAY_HOST_DELETE_CAUSE relay_delete_cause_ = RELAY_HOST_DELETE_CONNECTION_CLOSED;

  // Guards these three. The connection's loop alone writes the address, and reads it unlocked.
  mutable std::mutex shared_lock_;
  net::QuicConnectionStats stats_;
  Links links_;
  net::IPEndPoint peer_address_;

  net::IPEndPoint pending_self_address_;
  net::IPEndPoint self_address_;
  net::IPEndPoint last_peer_address_;

  // Held while the host is being verified, and only then.
  PacketPtr first_packet_;
  std::queue<PacketPtr, std::list<PacketPtr>> buffered_packets_;
  const net::QuicClock clock_{};
  // Not a delayed task, which would stay queued for its whole delay after each forged first packet.
  // It only wakes the budget, which times the query; set from the query until its answer or close.
  std::unique_ptr<net::QuicAlarm> host_query_alarm_;
  uint32_t host_query_transaction_id_ = 0;
  uint32_t add_key_transaction_id_ = 0;
  HostState host_state_ = kHostInvalid;
  // While an answer that the endpoint keeps already is processed.
  bool answer_is_kept_ = false;
  // From the answer until the endpoint has judged what waited beside the first packet.
  bool answer_judging_ = false;
  // Whether the first packet opened with the answer's keys and followed its hop, as the endpoint
  // was told with the answer.
  bool first_packet_proves_ = false;
  bool bypass_mode_ = false;
  HostQueryTicket host_query_ticket_;
  uint64_t next_recv_hop = 0;
  uint64_t next_send_hop = kInitialSendHop;

  std::unique_ptr<net::TeskQuicConnectionHelper> helper_;
  std::unique_ptr<net::TeskQuicSession> session_;
  std::unique_ptr<TeskQuicServerObserver> observer_;
  SessionFacts session_facts_;
  TeskConnectionOption* connection_option_ = nullptr;
  std::array<net::TeskQuicDataStream*, L1_SOCKET_RESERVER_STREAM_MAX + 1> reserved_streams_{};
  net::ClosingStreams m_list_closeStream_;

  // The registry owns the node and keeps it until RemoveNode. Its id names only the host, so a
  // look-up by id could find another connection's.
  lumoSocketNode* node_ = nullptr;
  std::unique_ptr<ProtocolMessageTransfer> message_transfer_;

  StatePtr setup_state_;
  StatePtr active_state_;
  StatePtr resume_state_;
  StatePtr current_state_;
  const std::unique_ptr<TeskQuicKeyExchangeManager> key_exchange_manager_;
  CapbilityReporter peer_capabilities_;
  CapbilityReporter own_capabilities_;
  const std::unique_ptr<TeskQuicServerByPassHelp> bypass_help_;
  base::TimeTicks next_link_refusal_;

  std::vector<kry::semaphore*> sync_waiting_semaphores_;

  base::WeakPtrFactory<TeskQuicServer> weak_factory_{this};
  // Made once, so that other threads only copy it.
  const base::WeakPtr<TeskQuicServer> weak_this_ = weak_factory_.GetWeakPtr();
};
