#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/location.h"
#include "byPassL1/bypass_connection_if.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/SharedOutInterface/protocol_engine_event.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/SharedOutInterface/tranfer_message_interface.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/client_messages.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/hello/capbility_reporter.h"
#include "common/TeskQuicSubSytem/keys/key_exchange_connection_if.h"
#include "common/TeskQuicSubSytem/session/closing_streams.h"
#include "include/orvel/semaphore.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/quic_alarm.h"
#include "net/quic/quic_tag.h"

namespace net {
class QuicConnection;
class QuicEncryptedPacket;
class TeskQuicConnectionHelper;
class TeskQuicDataStream;
class TeskQuicPacketWriter;
class TeskQuicSession;
}  // namespace net

class ProtocolMessageTransfer;
class TeskBaseNetworkLayer;
class TeskQuicClientByPassHelp;
class TeskQuicClientObserver;
class TeskQuicKeyExchangeManager;
class lumoSocketNode;

// One connection of a device or app server to its gateway (layer 1) or its peer (layer 2). It keeps
// its id, keys and hops across the sessions that resets give it.
//
// Owned by the client endpoint's table, and shared with a thread for as long as that uses it. It
// lives on the loop of its descriptor, and every method belongs there unless its section says
// otherwise. Shutdown ends all that is bound to the loop; what is left may die on any thread.
class TeskQuicClient final : public SocketDataInIF,
                             public TranferMessageInterface,
                             public ByPassClientIf,
                             public KeyExchangeClientIf,
                             public std::enable_shared_from_this<TeskQuicClient> {
 public:
  enum SessionState : uint32_t {
    SESSION_GOOD = 0,
    WAITING_FOR_SERVER_HELLO = 2,
    PACKET_HOP_RECVED = 3,
    SESSION_CLOSED = 4,
    BAD_PACKET_RECVED = 5,
  };

  TeskQuicClient(uint64_t connection_id, int fd, TeskQuicClientEndPoint* endpoint);
  TeskQuicClient(const TeskQuicClient&) = delete;
  TeskQuicClient& operator=(const TeskQuicClient&) = delete;
  ~TeskQuicClient();

  // For any thread.

  TeskQuicClientEndPoint* container() const { return pContainer_; }
  uint64_t connection_id() const override { return connection_id_; }
  uint32_t tag_host_id() const override { return tag_host_id_; }
  int GetLayer() const override { return layer_; }
  int getLayer() const override { return layer_; }
  const char* WorkModeName() const override;
  kry::DatabaseServiceIf* db() const override;
  LumoSocketLowPort* GetLayerTwoPort() const override;
  bool IsRestorableHost() const { return IsRestorableHostId(tag_host_id_); }
  bool InByPassMode() const { return in_bypass_mode_; }
  // Whether this is the master link of an app server with slave links.
  bool GetHasSlaveFlg() const;
  // The number stays after the descriptor has been closed.
  int GetSocketFd() const override;
  net::IPEndPoint GetSelfAddr() const;
  base::MessageLoop* GetMessageLoopByQuicFd() const;
  base::MessageLoop* GetMessageLoopByQuicFd(int fd) const;

  // Runs `task` later on the client's loop, unless the client has been shut down by then.
  template <typename Task>
  void Post(const tracked_objects::Location& from, Task task);

  // For any thread: these run at once on the client's loop, and are posted there from others.

  // With `notify`, WaitingConnectionCreate returns once the connection exists.
  void SendEventCreateQuicConnection(const net::IPEndPoint& self_address,
                                     const net::IPEndPoint& peer_address, int fd, bool notify);
  void SendEventConnectionRequest(QC_CONNECTION_PARAM param);
  // Waits until the reset has been applied, or skipped for a client that is shut down.
  void SendEventResetQuicConnection(CLIENT_RESET_TYPE type, const net::IPEndPoint& self_address,
                                    const net::IPEndPoint& peer_address, int new_fd);
  void SendDeleteRequest(QC_ERROR_TYPE cause);
  void SendConnectionClose();
  void SendRefreshJWTReq(uint32_t host_id, std::string token);
  // Has the idle time-out strike within a second unless the server answers a PING.
  void SendProbeKeepAliveRequest();
  // Also changes the hello time-out of all connections that are created afterwards.
  void HandleScreenStateChanged(kry::RadioManager::ScreenState state);
  void StopLayerOneByPassMode(bool report) override;
  void RestartLayerOneByPassMode();
  // The peer no longer holds the connection: resets and connects again over layer 1 at once, and
  // leaves a direct path as an idle time-out does.
  void SendEventPeerLostConnection();
  void WaitingConnectionCreate() { create_finished_sem_.wait(); }

  // For the endpoint.

  // These two may also be called before the connection is created.
  void SetSelfAddr(const net::IPEndPoint& address);
  void SetEndPointIndex(int index) { end_point_index_ = index; }
  int end_point_index() const { return end_point_index_; }

  // The open descriptor that feeds this client, or 0. It runs ahead of GetSocketFd during a reset.
  int open_fd() const { return open_fd_; }
  void AdoptDescriptor(int fd) { open_fd_ = fd; }
  // Closes it only once, since its number may soon be somebody else's.
  void CloseDescriptor();
  void OnEvtUdpSocketDown();
  void OnEvtUdpSocketUp();
  void Shutdown();
  bool is_shut_down() const { return shut_down_; }

  // Creation and streams: tesk_quic_client.cc.

  // Fatal on any other thread.
  bool CheckRunTime() const;
  // Null between a teardown and the next creation.
  net::TeskQuicSession* sessions() const { return session_.get(); }
  SessionState session_state() const { return quic_session_state_; }
  TeskQuicKeyExchangeManager* GetKeyExchangeManager() const { return key_exchange_manager_.get(); }
  lumoSocketNode* GetLumoSocketNode() const;
  void OnNewDataStreamCreated(net::TeskQuicDataStream* stream);
  void OnResetStream(int stream_id);
  void OnClosedStream(int stream_id);
  void OnTryCloseStream(int stream_id);
  void OnCongestionWindowChange(uint64_t max_bytes_in_flight);

  // The handshake and the closure: tesk_quic_client_hello.cc.

  void onEvtConnected(bool success, uint32_t cause);
  void onEvtConnectClosed(int error, bool from_peer);
  uint64_t GetCurrentCHLOMagic() const { return current_chlo_magic_; }
  // The server's last answer; null before the first.
  TeskConnectionOption* getTeskConnectionOption() override;
  bool ServerSupportFeature(FeatureInBasicGroup feature) const {
    return server_capability_.FeatureEnabled(feature);
  }
  const std::string& GetServerVersion(InferfaceGroup group) const {
    return server_capability_.GetVersion(group);
  }

  // Keys and time-outs: tesk_quic_client_keys.cc.

  void SetConnectionTimeout(int idle_seconds) override;
  void OnConnectionTimeoutEvt(net::QuicErrorCode error) override;
  int OnAlternativeDecrypterSuccess();
  int OnKeyExchangeTrigger(int event);
  void OnEvtKeyExpiry();
  bool ResetEncrypter(const std::string& key) override;
  bool ResetDecrypter(const std::string& key);
  bool ResetAlternativeDecrypter(const std::string& key) override;
  void OnSaveDBError() override;

  // Packets and hops: tesk_quic_client_input.cc.

  bool processSocketDataIn(int fd, const net::IPEndPoint& self_address,
                           const net::IPEndPoint& peer_address, char* data, int length) override;
  void OnPacketHopReceived(uint64_t packet_number, uint64_t last_packet_number);
  void OnUnableProcessPacket(net::QuicErrorCode error, const net::QuicEncryptedPacket& packet);

  // Transfer messages: tesk_quic_client_messages.cc.

  void SendTransferMessage(uint8_t type, const char* data, uint32_t length) override;
  void HandleTransferMessage(uint8_t type, const char* data, uint32_t length) override;
  // A debugging aid: messages of a filtered type are not sent.
  bool IsMsgFilterred(uint8_t type) const;
  void TestAddMsgToFilter(uint8_t type);
  void TestDelMsgInFilter(uint8_t type);
  void TestClearMsgFilter();

  // The bypass of a device's layer-2 connection: tesk_quic_client_bypass.cc.

  void StartLayerOneByPassMode();
  void OnNATNewHoleDone(LayerOneDirectConnectCfg cfg) override;
  void OnHoleTestDone(HoleTestResult result) override;
  void SendL1ByPassResultToKry(bool success, uint32_t value) override;
  void SendL1ByPassServerIpToKry(const std::string& server_address);
  // Items that are queued within one task leave in one notification.
  void SendNotifyToRelay(const tagIndication_msg_item& item, int data_length);

  // Resets and teardown: tesk_quic_client_reset.cc.

  // Sends a public reset. Needs a session.
  void SendRst(uint64_t nonce_proof);

 private:
  class LayerOneByPassRestartAlarm;
  class NotifyRelayIndicationAlarm;

  struct LogPrefix {
    const TeskQuicClient& client;
    const char* operation;
  };
  friend std::ostream& operator<<(std::ostream& os, const LogPrefix& prefix);
  LogPrefix Prefix(const char* operation) const { return {*this, operation}; }

  static constexpr uint64_t kInitialSendHop = 400'000;

  template <typename Task>
  void RunOrPost(const tracked_objects::Location& from, Task task);
  // Releases WaitingConnectionCreate afterwards, also when the task is skipped.
  template <typename Task>
  void RunOrPostAndNotify(const tracked_objects::Location& from, Task task);

  bool IsLayerOne() const { return layer_ == TESK_LAYER_1; }
  bool IsLayerTwo() const { return layer_ == TESK_LAYER_2; }
  TESK_SOCKET_WORK_MODE work_mode() const;
  TeskBaseNetworkLayer* network_layer() const;
  // These two need a session.
  net::QuicConnection* connection() const;
  net::TeskQuicPacketWriter* writer() const;
  void RaiseEngineEvent(TESK_LAYER from, TESK_LAYER to, PROTOCOL_ENGINE_EVENT_TYPE event,
                        void* data);

  // Creation and streams.
  void HandleEventCreateQuicConnection(const net::IPEndPoint& self_address,
                                       const net::IPEndPoint& peer_address, int fd);
  void SaveConnectionInfor(const net::IPEndPoint& self_address, const net::IPEndPoint& peer_address,
                           int fd);
  void CreateNewQuicConnection();
  void NotifyConnectionCreateFinished() { create_finished_sem_.signal(); }
  void ApplySlaveIndex();
  void reserveDataStream();
  void clearDataStream();
  void ForgetStream(int stream_id);

  // The handshake.
  void HandleEventConnectionRequest(QC_CONNECTION_PARAM param);
  void connect(QC_CONNECTION_PARAM& param);
  uint64_t GenerateNextCHLOMagic();
  void ReportSupportedFeature() { local_capability_.AddSupportedFeatures(); }
  void ReportVersionInfor(TeskConnectionOption* options);
  // False when the answer belongs to another hello.
  bool TakeServerAnswer(TeskConnectionOption& answer, bool accepted);
  bool MagicMatches(uint64_t echoed_magic) const;
  void TakeReserveBits(TeskConnectionOption& answer);

  // Keys and time-outs.
  void ReadKeyFromDb(uint64_t connection_id);
  void SaveConnectionKey(const std::string& key) { connection_key_ = key; }
  bool ResetConnectionKey();
  bool CanInstallKey() const;
  net::QuicTag PacketProtectionAlgorithm(const char* operation) const;
  int RaiseKeyEvent(int event, std::string_view message = {});
  int64_t SecondsUntilKeyDeadline();
  net::QuicTime::Delta IdleTimeout(int seconds) const;
  void OnIdleTimeout(uint32_t host_id);

  // Packets and hops.
  void processSocketDataIn(const net::IPEndPoint& peer_address, char* data, int length);
  // Clears the bits when they pass.
  bool PassesReserveBits(char* data) const;
  bool PassesHopFilter(const char* data, int length) const;
  void PostProcessingOfPacketNumber(const net::IPEndPoint& peer_address, const char* data,
                                    int length);
  void ProcessingForPacketHop(const net::IPEndPoint& peer_address, const char* data, int length);
  void ProcessingForUpdateRecvHop(int length);
  uint64_t IncreaseNextRecvHop(uint64_t packet_number);
  void ReadHopFromDb(uint64_t connection_id);
  void TakeSendHopFromWriter();
  bool keeps_hops() const { return IsLayerOne() || !IsRestorableHost(); }

  // Transfer messages.
  void ProcessTransferMessage(uint8_t type, const std::string& message);
  void HandleRefreshJWTReq(uint32_t host_id, const std::string& token);

  // The bypass.
  void CheckDeviceMode() const;
  std::unique_ptr<net::QuicAlarm> StartAlarm(std::string_view name,
                                             std::unique_ptr<net::QuicAlarm::Delegate> delegate,
                                             int64_t seconds);
  net::QuicTime DeadlineIn(int64_t seconds) const;
  static void DeleteAlarm(std::unique_ptr<net::QuicAlarm>& alarm);
  void HandleSendNotifyToRelay();

  // Resets and teardown.
  void HandleEventResetQuicConnection(CLIENT_RESET_TYPE type, const net::IPEndPoint& self_address,
                                      const net::IPEndPoint& peer_address, int new_fd);
  void RebuildConnection();
  void ResumeOnNewSocket();
  void resetSession();
  void HandleDeleteRequest(QC_ERROR_TYPE cause);
  void WaitProtocolFinishedAndReset(QC_ERROR_TYPE cause);
  void HandleSendConnectionClose();

  TeskQuicClientEndPoint* const pContainer_;
  QuicEngine* const engine_;
  const uint64_t connection_id_;
  const int layer_;

  // One for all sessions, because the two alarms outlast a session.
  const std::unique_ptr<net::TeskQuicConnectionHelper> helper_;
  std::unique_ptr<net::TeskQuicSession> session_;
  std::unique_ptr<TeskQuicClientObserver> observer_;
  SessionState quic_session_state_ = SESSION_GOOD;
  // Until then the session has no key, and would believe anybody.
  bool hello_sent_ = false;
  bool shut_down_ = false;
  kry::semaphore create_finished_sem_;

  // The client's loop reads the address without the lock.
  mutable std::mutex self_address_lock_;
  net::IPEndPoint self_address_;
  net::IPEndPoint peer_address_;
  std::atomic<int> sock_fd_;
  int open_fd_;
  int end_point_index_ = 0;
  std::atomic<uint32_t> tag_host_id_{0};
  int mtu_ = 0;

  std::unordered_map<uint32_t, net::TeskQuicDataStream*> reserved_streams_;
  net::ClosingStreams closing_streams_;

  uint64_t received_hop_ = 1;
  uint64_t next_recv_hop_ = 0;
  uint64_t next_send_hop_ = kInitialSendHop;
  uint32_t reserve_bits_ = 0;

  uint64_t current_chlo_magic_ = 0;
  CapbilityReporter local_capability_;
  CapbilityReporter server_capability_;

  const std::unique_ptr<TeskQuicKeyExchangeManager> key_exchange_manager_;
  std::string connection_key_;
  std::unique_ptr<ProtocolMessageTransfer> message_transfer_;
  std::list<uint8_t> msg_filter_;

  const std::unique_ptr<TeskQuicClientByPassHelp> bypass_help_;
  std::atomic<bool> in_bypass_mode_{false};
  std::unique_ptr<net::QuicAlarm> bypass_alarm_;
  std::unique_ptr<net::QuicAlarm> notify_relay_alarm_;
  std::vector<tagIndication_msg_item> notify_msg_;
  uint32_t notify_msg_size_ = 0;
};
