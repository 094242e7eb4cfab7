#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/base/ip_endpoint.h"
#include "net/quic/connection/packet_history_log.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_blocked_writer_interface.h"
#include "net/quic/connection/quic_connection_helper_interface.h"
#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/connection/quic_connection_visitor_interface.h"
#include "net/quic/connection/quic_packet_generator.h"
#include "net/quic/connection/quic_packet_writer.h"
#include "net/quic/connection/recent_fingerprints.h"
#include "net/quic/framing/quic_fec_group.h"
#include "net/quic/framing/quic_framer.h"
#include "net/quic/quic_alarm.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"
#include "net/quic/recovery/quic_ack_notifier.h"
#include "net/quic/recovery/quic_received_packet_manager.h"
#include "net/quic/recovery/quic_sent_entropy_manager.h"
#include "net/quic/recovery/quic_sent_packet_manager.h"

namespace net {

class QuicConfig;

enum QuicVersionNegotiationState {
  START_NEGOTIATION = 0,
  NEGOTIATION_IN_PROGRESS = 1,  // A version negotiation packet was sent or received.
  NEGOTIATED_VERSION = 2,
};

// One end of a QUIC connection: turns datagrams into frames for its visitor and data into packets
// for its writer, with acknowledgement, retransmission and time-outs. Owned by its session and used
// only on the protocol thread of its socket. It must not be destroyed from inside one of its calls.
class QuicConnection final : public QuicFramerVisitorInterface,
                             public QuicBlockedWriterInterface,
                             public QuicPacketGenerator::DelegateInterface,
                             public QuicSentPacketManager::NetworkChangeVisitor {
 public:
  class PacketWriterFactory {
   public:
    virtual ~PacketWriterFactory() = default;

    // Called once, while `connection` is still being constructed. The writer belongs to the
    // connection if that was built with `owns_writer`, and otherwise must outlive it.
    virtual QuicPacketWriter* Create(QuicConnection* connection) const = 0;
  };

  enum AckBundling { NO_ACK = 0, SEND_ACK = 1, BUNDLE_PENDING_ACK = 2 };

  // While one lives, frames share packets; the outermost sends the last packet when it ends.
  class ScopedPacketBundler {
   public:
    // Does nothing for a null connection.
    ScopedPacketBundler(QuicConnection* connection, AckBundling send_ack);
    ScopedPacketBundler(const ScopedPacketBundler&) = delete;
    ScopedPacketBundler& operator=(const ScopedPacketBundler&) = delete;
    ~ScopedPacketBundler();

   private:
    QuicConnection* const connection_;
    const bool already_in_batch_mode_;
  };

  // While one lives the retransmission alarm stays put; the outermost moves it once when it ends.
  class ScopedRetransmissionScheduler {
   public:
    explicit ScopedRetransmissionScheduler(QuicConnection* connection);
    ScopedRetransmissionScheduler(const ScopedRetransmissionScheduler&) = delete;
    ScopedRetransmissionScheduler& operator=(const ScopedRetransmissionScheduler&) = delete;
    ~ScopedRetransmissionScheduler();

   private:
    QuicConnection* const connection_;
    const bool already_delayed_;
  };

  // `helper` must outlive the connection. `supported_versions` is in order of preference.
  QuicConnection(QuicConnectionId connection_id, const IPEndPoint& peer_address,
                 QuicConnectionHelperInterface* helper, const PacketWriterFactory& writer_factory,
                 bool owns_writer, Perspective perspective, bool is_secure,
                 const QuicVersionVector& supported_versions);
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;
  ~QuicConnection() override;

  // Set-up. The visitor must be set before the first packet, and before any close.

  void set_visitor(QuicConnectionVisitorInterface* visitor) { visitor_ = visitor; }
  void SetLayer(int32_t layer) { layer_ = layer; }
  void setWorkMode(int32_t work_mode) { work_mode_ = work_mode; }
  void SetConnectionSlaveIndex(int32_t index) { connection_slave_index_ = index; }
  void SetFromConfig(const QuicConfig& config);
  void SetVersion_Negotiation_State(QuicVersionNegotiationState state) {
    version_negotiation_state_ = state;
  }
  void SetNumOpenStreams(size_t num_streams) {
    sent_packet_manager_.SetNumOpenStreams(num_streams);
  }
  void OnSendConnectionState(const CachedNetworkParameters&) {}
  void ResumeConnectionState(const CachedNetworkParameters& cached, bool max_bandwidth_resumption) {
    sent_packet_manager_.ResumeConnectionState(cached, max_bandwidth_resumption);
  }
  // Both are limited by the writer and by kMaxPacketSize.
  void SetMaxPacketLength(QuicByteCount length);
  void SetMtuDiscoveryTarget(QuicByteCount target);

  // Receiving.

  // The reserve bits of the packet's first byte must have been cleared.
  void ProcessUdpPacket(const IPEndPoint& self_address, const IPEndPoint& peer_address,
                        const QuicEncryptedPacket& packet);
  // Switches to the version we like best of those available; false when there is none.
  bool SelectMutualVersion(const QuicVersionVector& available_versions);

  // Sending.

  // `delegate` may be null.
  QuicConsumedData SendStreamData(QuicStreamId id, const QuicIOVector& iov, QuicStreamOffset offset,
                                  bool fin, FecProtection fec_protection,
                                  QuicAckNotifier::DelegateInterface* delegate,
                                  bool carry_datagram);
  // Also gives up the stream's data that is unacknowledged or still queued.
  void SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error, QuicStreamOffset bytes_written);
  void SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset);
  void SendBlocked(QuicStreamId id);
  // Only the first call sends.
  void SendGoAway(QuicErrorCode error, QuicStreamId last_good_stream_id, const std::string& reason);
  void SendAck();
  void SendPingAtOnce();

  // Writes queued packets, then retransmissions, then the visitor's data. The writer must not be
  // blocked.
  void OnCanWrite() override;
  void WriteIfNotBlocked();
  // Closes the connection without a close frame.
  void OnWriteError(int error_code);
  // When pacing is the obstacle, these two arm the alarm that resumes writing.
  bool CanWrite(HasRetransmittableData retransmittable);
  bool CanWriteStreamData();
  bool HasQueuedData() const;

  void RetransmitUnackedPackets(TransmissionType retransmission_type);
  // Gives up everything sent at ENCRYPTION_NONE, the level at which live sessions keep their keys.
  void NeuterUnencryptedPackets();
  // 1 while sent data of the stream is unacknowledged, else 2 while some is queued, else 0.
  int32_t GetStreamRetransFramesNum(QuicStreamId id) const;

  // Time-outs.

  // The overall deadline counts from create_time(). It is reported once and never closes.
  void SetNetworkTimeouts(QuicTime::Delta overall_timeout, QuicTime::Delta idle_timeout);
  // Makes the idle time-out strike after `delay` unless a packet arrives first.
  void SetOneShotIdleTimer(QuicTime::Delta delay);
  // Whether an idle time-out closes the connection (the default) or is only reported.
  void SetNetworkTimeoutCloseAction(bool close) { network_timeout_close_action_ = close; }
  // Whether a close for an idle time-out goes without a close frame.
  void SetSilentClosed(bool silent) { silent_close_enabled_ = silent; }
  // The retransmission alarm is never armed again; the other alarms go on.
  void SetDisabledAllTimer() { disabled_all_timer_ = true; }
  // All but the overall deadline.
  void CancelAllTimer();

  // Packet-number hops. The next packet is `packet_number` + 1; all earlier ones are given up.

  void reset_send_packet_number(QuicPacketNumber packet_number);
  void reset_recv_packet_number(QuicPacketNumber packet_number);

  // Keys.

  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  void SetAlternativeDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter,
                               bool latch_once_used);
  void SetDefaultEncryptionLevel(EncryptionLevel level);
  void OnHandshakeComplete();
  // Tells the visitor. A trigger that the writer raises during a write is told from an alarm that
  // is due at once, because the visitor answers by sending.
  void OnKeyExchangeTrigger(int32_t code);

  // Closing.

  void SendConnectionClose(QuicErrorCode error);
  void SendConnectionCloseWithDetails(QuicErrorCode error, const std::string& details);
  // Only tells the peer.
  void SendConnectionClosePacket(QuicErrorCode error, const std::string& details);
  // Sends nothing. The visitor hears of the first call only.
  void CloseConnection(QuicErrorCode error, bool from_peer) override;

  // State.

  QuicConnectionId connection_id() const { return connection_id_; }
  Perspective perspective() const { return perspective_; }
  bool is_secure() const { return is_secure_; }
  int32_t GetLayer() const { return layer_; }
  int32_t work_mode() const { return work_mode_; }
  int32_t GetConnectionSlaveIndex() const { return connection_slave_index_; }
  const IPEndPoint& self_address() const { return self_address_; }
  const IPEndPoint& peer_address() const { return peer_address_; }
  QuicVersion version() const { return framer_.version(); }
  const QuicVersionVector& server_supported_versions() const { return server_supported_versions_; }
  bool connected() const { return connected_; }
  bool goaway_sent() const { return goaway_sent_; }
  bool goaway_received() const { return goaway_received_; }
  QuicConnectionHelperInterface* helper() const { return helper_; }
  const QuicClock* clock() const { return clock_; }
  QuicPacketWriter* writer() const { return writer_; }
  const QuicSentPacketManager& sent_packet_manager() const { return sent_packet_manager_; }
  QuicTime create_time() const { return stats_.connection_creation_time; }
  QuicTime::Delta idle_network_timeout() const { return idle_network_timeout_; }
  QuicTime::Delta overall_connection_timeout() const { return overall_connection_timeout_; }
  bool silent_close_enabled() const { return silent_close_enabled_; }
  bool network_timeout_close_action() const { return network_timeout_close_action_; }
  QuicPacketNumber get_last_recv_packet_number() const { return last_header_.packet_number; }
  // Whether the last datagram held a packet that this connection took: one that opened with its
  // keys and was no copy of one it had.
  bool datagram_had_accepted_packet() const { return datagram_had_accepted_packet_; }
  // Whether such a packet also held more than handshake data: one that acknowledged for the first
  // time a packet of ours sent after our last handshake data, or any frame but those of the
  // handshake stream and padding. A hello sent again is only handshake data, and so is the
  // acknowledgement of our answer to it: a recording of an earlier attempt holds nothing more, and
  // the answer of that attempt may have gone under the same number.
  bool datagram_went_beyond_handshake() const { return datagram_went_beyond_handshake_; }
  // Whether a packet so numbered starts the peer's next hop, by what has been received so far.
  bool StartsNextHop(QuicPacketNumber packet_number) const;
  QuicByteCount max_packet_length() const { return packet_generator_.GetCurrentMaxPacketLength(); }
  const QuicDecrypter* decrypter() const { return framer_.decrypter(); }
  const QuicDecrypter* alternative_decrypter() const { return framer_.alternative_decrypter(); }
  const QuicConnectionStats& GetStats();
  // Packets kept until keys that may open them arrive.
  size_t NumUndecryptablePackets() const { return undecryptable_packets_.size(); }

 private:
  // A packet on its way to the writer.
  struct QueuedPacket {
    SerializedPacket serialized_packet;
    EncryptionLevel encryption_level;
    TransmissionType transmission_type = NOT_RETRANSMISSION;
    // The packet that this one retransmits, or 0.
    QuicPacketNumber original_packet_number = 0;

    HasRetransmittableData retransmittable() const;
    bool IsConnectionClose() const;
  };

  // How every log line starts; formats nothing until it is written.
  struct LogPrefix {
    const QuicConnection& connection;
    const char* operation;
  };
  friend std::ostream& operator<<(std::ostream& os, const LogPrefix& prefix);
  LogPrefix Prefix(const char* operation) const { return {*this, operation}; }

  // Judges, for the framer, the frames of a packet that is parsed once before it is applied.
  // Part of its connection.
  class FrameChecker final : public QuicFrameCheckerInterface {
   public:
    explicit FrameChecker(QuicConnection& connection) : connection_(connection) {}
    bool CheckAckFrame(QuicPacketNumber packet_number, const QuicAckFrame& frame) override;
    bool CheckStopWaitingFrame(QuicPacketNumber packet_number,
                               const QuicStopWaitingFrame& frame) override;
    void BeginPayload() override;
    bool EndPayload() override;
    bool CheckStreamFrame(const QuicStreamFrame& frame) override;
    bool CheckRstStreamFrame(const QuicRstStreamFrame& frame) override;
    bool CheckGoAwayFrame(const QuicGoAwayFrame& frame) override;
    bool CheckBlockedFrame(const QuicBlockedFrame& frame) override;
    bool CheckWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
    bool CheckFecPacket(QuicPacketNumber packet_number, QuicFecGroupNumber group) override;

   private:
    // What the payload's earlier frames left; frames are judged only within a payload.
    JudgedFrames& Judged();

    QuicConnection& connection_;
    // Made at the first judgement and kept for the next: only a peer that writes short numbers
    // under a tag that leaves them out is judged, so most connections never hold one.
    std::unique_ptr<JudgedFrames> judged_;
  };

  // The alarms' delegates.
  template <void (QuicConnection::*kAction)()>
  class AlarmDelegate;
  void CreateAlarms();

  // QuicFramerVisitorInterface
  void OnError(QuicFramer* framer) override;
  bool OnProtocolVersionMismatch(QuicVersion received_version) override;
  void OnPacket() override;
  void OnPublicResetPacket(const QuicPublicResetPacket& packet) override;
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) override;
  void OnRevivedPacket() override {}
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) override;
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(EncryptionLevel level, bool by_alternative) override;
  bool OnPacketHeader(const QuicPacketHeader& header) override;
  void OnFecProtectedPayload(std::string_view payload) override;
  bool OnStreamFrame(const QuicStreamFrame& frame) override;
  bool OnAckFrame(const QuicAckFrame& frame) override;
  bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) override;
  bool OnPingFrame(const QuicPingFrame& frame) override;
  bool OnRstStreamFrame(const QuicRstStreamFrame& frame) override;
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) override;
  bool OnGoAwayFrame(const QuicGoAwayFrame& frame) override;
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  bool OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnFecData(const QuicFecData& fec) override;
  void OnPacketComplete() override;

  // QuicPacketGenerator::DelegateInterface
  bool ShouldGeneratePacket(HasRetransmittableData retransmittable, IsHandshake handshake) override;
  void PopulateAckFrame(QuicAckFrame* ack) override;
  bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) override;
  void OnSerializedPacket(SerializedPacket packet) override;
  void OnResetFecGroup() override;

  // QuicSentPacketManager::NetworkChangeVisitor
  void OnCongestionWindowChange() override;
  void OnRttChange() override;

  // Receiving.
  void CheckForAddressMigration(const IPEndPoint& self_address, const IPEndPoint& peer_address);
  void MaybeMigrate();
  void OnUnprocessablePacket(const QuicEncryptedPacket& packet);
  bool MayRetryUndecryptablePackets() const;
  void MaybeProcessUndecryptablePackets();
  void ProcessValidatedPacket();
  bool CheckPacketNumber(const QuicPacketHeader& header);
  bool IsNewHello(const QuicPacketHeader& header) const;
  void RememberHello(const QuicPacketHeader& header);
  uint64_t DatagramFingerprint() const;
  void LogCompletedPacket() const;
  void ClearLastFrames();
  void MaybeCloseIfTooManyOutstandingPackets();

  // Acknowledgements.
  bool ValidateAckFrame(const QuicAckFrame& ack);
  void ProcessAckFrame(const QuicAckFrame& ack);
  bool ValidateStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting,
                                QuicPacketNumber packet_number) const;
  void ProcessStopWaitingFrame(const QuicStopWaitingFrame& stop_waiting);
  bool ShouldLastPacketInstigateAck() const;
  void MaybeQueueAck();
  bool HasPendingAck() const;

  // FEC groups of received packets.
  // Where the received group of `number` would be: none kept (the number is 0, or older than
  // every kept group when no more are kept), kept already, or kept new in place of the oldest.
  // The one rule of the handler and the judgement.
  enum class FecGroupPlace { kNone, kKept, kNew };
  FecGroupPlace PlaceOfFecGroup(QuicFecGroupNumber number) const;
  QuicFecGroup* GetFecGroup();
  void CloseFecGroupsBefore(QuicPacketNumber packet_number);
  void MaybeProcessRevivedPacket();

  // Version negotiation.
  bool AgreeOnVersion(const QuicPacketHeader& header);
  void SendVersionNegotiationPacket();

  // Sending.
  void MaybeSendInResponseToPacket();
  void SendControlFrame(OwnedQuicFrame frame);
  void SendOrQueuePacket(QueuedPacket&& packet);
  // Both return false when the packet has to wait for the writer.
  bool WritePacket(QueuedPacket& packet);
  bool WritePacketInner(QueuedPacket& packet);
  bool ShouldDiscardPacket(const QueuedPacket& packet) const;
  void LogSendingPacket(const QueuedPacket& packet) const;
  WriteResult CallWriter(const QuicEncryptedPacket& packet, const QuicPacketView* view);
  void RecordSentPacket(QueuedPacket& packet, QuicTime send_time, QuicByteCount bytes_written);
  void WriteQueuedPackets();
  void WritePendingRetransmissions();
  bool RetransmitNextPacket();
  void ScheduleResumeWrites();
  QuicByteCount LimitMaxPacketSize(QuicByteCount length) const;
  QuicPacketCount MaxPacketsInFlight() const;

  // Alarms.
  void OnAckAlarm();
  void OnSendAlarm();
  void OnFecAlarm();
  void SetRetransmissionAlarm();
  void OnRetransmissionTimeout();
  void SetTimeoutAlarm();
  void MaybeSetTimeoutAlarm();
  void CheckForTimeout();
  void SetAllOverTimeoutAlarm();
  void CheckForOverAllTimeout();
  void SetPingAlarm();
  void SendPing();
  void MaybeSetMtuAlarm();
  void DiscoverMtu();
  void MaybeSetFecAlarm(QuicPacketNumber packet_number);

  // Who we are. First, so that the writer factory can read it.
  const QuicConnectionId connection_id_;
  const Perspective perspective_;
  const bool is_secure_;
  int32_t layer_ = 0;
  int32_t work_mode_ = 0;
  int32_t connection_slave_index_ = 0;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;

  QuicConnectionHelperInterface* const helper_;
  const QuicClock* const clock_;
  QuicConnectionVisitorInterface* visitor_ = nullptr;
  QuicPacketWriter* writer_ = nullptr;
  std::unique_ptr<QuicPacketWriter> owned_writer_;

  QuicConnectionStats stats_;
  QuicFramer framer_;
  QuicReceivedPacketManager received_packet_manager_;
  QuicSentEntropyManager sent_entropy_manager_;
  QuicSentPacketManager sent_packet_manager_;
  QuicPacketGenerator packet_generator_;

  bool connected_ = true;
  bool goaway_sent_ = false;
  bool goaway_received_ = false;
  QuicVersionNegotiationState version_negotiation_state_ = START_NEGOTIATION;
  QuicVersionVector server_supported_versions_;
  bool pending_version_negotiation_packet_ = false;

  // Keys.
  EncryptionLevel encryption_level_ = ENCRYPTION_NONE;
  bool has_forward_secure_encrypter_ = false;
  QuicPacketNumber first_required_forward_secure_packet_ = 0;
  std::list<QuicEncryptedPacket> undecryptable_packets_;
  size_t max_undecryptable_packets_ = 0;
  std::optional<int32_t> held_key_exchange_trigger_;

  FrameChecker frame_checker_{*this};
  // The packet being processed.
  QuicByteCount last_size_ = 0;
  std::string_view last_datagram_;
  // Where it came from, if that is not the peer's address.
  std::optional<IPEndPoint> migrating_peer_address_;
  bool last_packet_decrypted_ = false;
  bool last_packet_revived_ = false;
  // Whether a packet of the datagram, retried and revived ones included, moved the idle deadline.
  bool datagram_had_accepted_packet_ = false;
  bool datagram_went_beyond_handshake_ = false;
  EncryptionLevel last_decrypted_packet_level_ = ENCRYPTION_NONE;
  QuicPacketHeader last_header_;
  bool should_last_packet_instigate_ack_ = false;
  // These wait until the packet counts as received, since they change the received entropy.
  std::vector<QuicStopWaitingFrame> last_stop_waiting_frames_;

  // Earlier received packets.
  QuicTime time_of_last_received_packet_;
  QuicByteCount largest_received_packet_size_ = 0;
  QuicPacketNumber largest_seen_packet_with_ack_ = 0;
  QuicPacketNumber largest_seen_packet_with_stop_waiting_ = 0;
  std::map<QuicFecGroupNumber, QuicFecGroup> group_map_;
  // Of the packets that named the version, the newest few: a copy of one of them, sent again far
  // behind, is dropped, while a new one is a restarted peer.
  // The flags below fill its tail.
  [[no_unique_address]] RecentFingerprints hello_fingerprints_;
  // Until a packet is accepted at the present numbering, a far lower one is a peer that answers
  // from a lower hop, and closes the connection so that it can start again.
  bool accepted_since_numbering_reset_ = false;
  bool ack_queued_ = false;
  QuicPacketCount num_packets_received_since_last_ack_sent_ = 0;
  // Acks in a row that asked for packets which we no longer send.
  int32_t stop_waiting_count_ = 0;

  // Sending. The queue is in order of packet number.
  std::list<QueuedPacket> queued_packets_;
  // From the call of the writer until its packet is recorded.
  bool writing_packet_ = false;
  QuicTime time_of_last_sent_new_packet_;
  // The last packet offered to the writer, and the last one it took; both restart at a hop.
  QuicPacketNumber packet_number_of_last_sent_packet_ = 0;
  QuicPacketNumber largest_recorded_packet_ = 0;
  // The last of our packets that held handshake data, first sent or sent again.
  QuicPacketNumber largest_handshake_packet_sent_ = 0;

  QuicByteCount mtu_discovery_target_ = 0;
  size_t mtu_probe_count_ = 0;
  QuicPacketCount packets_between_mtu_probes_;
  QuicPacketNumber next_mtu_probe_at_;

  QuicTime::Delta idle_network_timeout_ = QuicTime::Delta::Infinite();
  QuicTime::Delta overall_connection_timeout_ = QuicTime::Delta::Infinite();
  bool network_timeout_close_action_ = true;
  bool silent_close_enabled_ = false;
  bool disabled_all_timer_ = false;
  bool delay_setting_retransmission_alarm_ = false;
  bool pending_retransmission_alarm_ = false;

  // Last, so that they are gone before anything that they call.
  std::unique_ptr<QuicAlarm> ack_alarm_;
  std::unique_ptr<QuicAlarm> retransmission_alarm_;
  std::unique_ptr<QuicAlarm> send_alarm_;
  std::unique_ptr<QuicAlarm> resume_writes_alarm_;
  std::unique_ptr<QuicAlarm> timeout_alarm_;
  std::unique_ptr<QuicAlarm> overall_alarm_;
  std::unique_ptr<QuicAlarm> ping_alarm_;
  std::unique_ptr<QuicAlarm> mtu_discovery_alarm_;
  std::unique_ptr<QuicAlarm> fec_alarm_;
};

}  // namespace net
