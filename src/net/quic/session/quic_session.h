#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/debug/stack_trace.h"
#include "net/quic/connection/judged_frames.h"
#include "net/quic/connection/quic_connection_visitor_interface.h"
#include "net/quic/quic_config.h"
#include "net/quic/quic_protocol.h"
#include "net/quic/recovery/quic_ack_notifier.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_flow_controller.h"
#include "net/quic/session/quic_write_blocked_list.h"
#include "net/quic/session/stream_id_book.h"

namespace net {

class CryptoHandshakeMessage;
class QuicConnection;
class QuicCryptoStream;
class ReliableQuicStream;
class VisitorShim;

// Owns one connection and its data streams: routes frames to them, schedules their writes and
// keeps the connection's flow control. A subclass supplies the streams. Owned by the endpoint's
// connection object, on the connection's thread.
// Which stream ids open, and which are closed, is the rule of its StreamIdBook.
class QuicSession : public QuicConnectionVisitorInterface {
 public:
  enum CryptoHandshakeEvent : int {
    ENCRYPTION_FIRST_ESTABLISHED = 0,
    ENCRYPTION_REESTABLISHED = 1,
    HANDSHAKE_CONFIRMED = 2,
  };

  using ClosedStreams = std::list<std::unique_ptr<ReliableQuicStream>>;

  // Ids below are the fixed channels, which both ends open by number.
  static constexpr QuicStreamId kFirstApplicationStreamId = StreamIdBook::kFirstApplicationStreamId;

  QuicSession(std::unique_ptr<QuicConnection> connection, const QuicConfig& config);
  QuicSession(const QuicSession&) = delete;
  QuicSession& operator=(const QuicSession&) = delete;
  ~QuicSession() override;

  void OnStreamFrame(const QuicStreamFrame& frame) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  void OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnGoAway(const QuicGoAwayFrame&) override {}
  bool WouldAcceptStreamFrame(const QuicStreamFrame& frame, JudgedFrames* earlier) const override;
  bool WouldAcceptRstStream(const QuicRstStreamFrame& frame, JudgedFrames* earlier) const override;
  bool WouldAcceptWindowUpdate(const QuicWindowUpdateFrame& frame,
                               JudgedFrames* earlier) const override;
  bool WouldAcceptGoAway(const QuicGoAwayFrame& frame, JudgedFrames* earlier) const override;
  bool WouldAcceptBlockedFrame(const QuicBlockedFrame& frame, JudgedFrames* earlier) const override;
  bool WouldAcceptPacket(JudgedFrames* earlier) const override;
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  void OnWriteBlocked() override {}
  void OnSuccessfulVersionNegotiation(QuicVersion) override {}
  void OnCanWrite() override;
  void OnCongestionWindowChange(QuicTime) override {}
  void OnCongestionWindowChange(uint64_t) override {}
  void OnConnectionMigration() override {}
  bool WillingAndAbleToWrite() const override;
  bool HasPendingHandshake() const override { return has_pending_handshake_; }
  bool HasOpenDynamicStreams() const override { return GetNumOpenStreams() > 0; }
  void OnConnectionTimeoutEvt(QuicErrorCode) override {}
  bool OnConnectionPublicReset(const QuicPublicResetPacket&) override { return false; }
  void OnPacketHopReceived(QuicPacketNumber, QuicPacketNumber) override {}
  void OnAlternativeDecrypterSuccess() override {}
  void OnUnableProcessPacket(QuicErrorCode, const QuicEncryptedPacket&) override {}
  void OnKeyExchangeTrigger(int) override {}

  // Called once, after construction.
  virtual void Initialize();
  virtual QuicConsumedData WritevData(QuicStreamId id, const QuicIOVector& data,
                                      QuicStreamOffset offset, bool fin,
                                      FecProtection fec_protection,
                                      QuicAckNotifier::DelegateInterface* delegate,
                                      bool carry_datagram);
  virtual void SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                             QuicStreamOffset bytes_written);
  virtual void CloseStream(QuicStreamId id);
  virtual bool IsEncryptionEstablished();
  virtual bool IsCryptoHandshakeConfirmed();
  // The peer proved its key: from now until its end the session shares the process's total on
  // buffered frames (HeldFramesTotal) with the others that did. Once; again does nothing.
  void ShareHeldFramesTotal();
  bool shares_held_frames_total() const { return shares_held_total_; }
  virtual void OnConfigNegotiated();
  virtual void OnCryptoHandshakeEvent(CryptoHandshakeEvent event);
  virtual void OnCryptoHandshakeMessageSent(const CryptoHandshakeMessage&) {}
  virtual void OnCryptoHandshakeMessageReceived(const CryptoHandshakeMessage&) {}
  // Also counts every stream that the peer ever opened, which keeps the pings going. Not a count
  // of what is open: that is NumOpenPeerStreams.
  virtual size_t GetNumOpenStreams() const;
  // Null refuses the id. The session activates the stream.
  virtual std::unique_ptr<ReliableQuicStream> CreateIncomingDynamicStream(QuicStreamId id) = 0;
  // The subclass takes the id from GetNextStreamId() and activates the stream.
  virtual ReliableQuicStream* CreateOutgoingDynamicStream() = 0;
  // Owned by the subclass.
  virtual QuicCryptoStream* GetCryptoStream() = 0;
  // The id must not be in use.
  virtual void ActivateStream(std::unique_ptr<ReliableQuicStream> stream);
  // Runs after each received frame and after OnCanWrite.
  virtual void PostProcessAfterData();

  // What a stream id without an open stream becomes when the peer names it (StreamIdBook); an id
  // with an open stream stays open. `earlier`, when judging, holds what the packet's earlier frames
  // did.
  using NewStreamFate = StreamIdBook::NewStreamFate;
  NewStreamFate FateOfNewStream(QuicStreamId id, const JudgedFrames* earlier = nullptr) const;

  // These three create an incoming stream for an unknown id, and give null for a closed one.
  // ExistStream only looks.
  ReliableQuicStream* GetStream(QuicStreamId id);
  ReliableQuicStream* GetDynamicStream(QuicStreamId id);
  ReliableQuicStream* GetIncomingDynamicStream(QuicStreamId id);
  bool ExistStream(QuicStreamId id) const { return dynamic_stream_map_.contains(id); }
  bool IsClosedStream(QuicStreamId id) const;
  // Of 256 and above, by parity.
  bool IsPeerApplicationStream(QuicStreamId id) const {
    return stream_ids_.IsPeerApplicationStream(id);
  }
  bool IsOwnApplicationStream(QuicStreamId id) const {
    return stream_ids_.IsOwnApplicationStream(id);
  }

  // Whether each application stream that the peer opens waits, from its first frame, for a socket
  // that may never take it (a listener's accept, a bound port): set where the connection carries
  // application sockets. The mark is the stream's (set_socket_wait) until a socket takes it.
  void set_peer_streams_wait_for_socket(bool waits) { peer_streams_wait_for_socket_ = waits; }
  bool peer_streams_wait_for_socket() const { return peer_streams_wait_for_socket_; }
  // How a stream of that id that the peer opens starts marked. The one rule of the handler and the
  // judgement.
  SocketWait SocketWaitOf(QuicStreamId id) const;
  // A connect record that announces `id` names a port that a socket serves: the stream, when it
  // opens, waits for its accept, not for a listener.
  void ExpectTaker(QuicStreamId id);

  // Whether the reader of stream `id` reads each frame as it arrives, so that a frame that lands
  // where it has read to is held only while its handler runs, and the process's total on buffered
  // frames never refuses it: the handshake's stream, and the fixed channels that the connection's
  // set-up names. What such a reader leaves unread is judged by the total as any held frame.
  bool ReadsOnArrival(QuicStreamId id) const {
    return id < kReadOnArrivalIds && (read_on_arrival_ >> id & 1) != 0;
  }
  // For a fixed channel of an id below kReadOnArrivalIds.
  void SetReadOnArrival(QuicStreamId id);
  static constexpr QuicStreamId kReadOnArrivalIds = 32;

  // Whether the peer may name `id` as a stream of its own without sending on it: an id of its
  // parity above the fixed channels, open already, or within reach and with room.
  bool MayBePeerStream(QuicStreamId id) const;
  // Counts a stream that a connect record announces, until it arrives or is refused. False, and
  // nothing counted, when the rule refuses it.
  bool AnnouncePeerStream(QuicStreamId id);
  // Resets a stream of the peer's that will not be served, open, not yet arrived or beyond the
  // reach, and counts it as closed: its frames are dropped and its final offset settles the
  // connection's window. Also for an id of ours that we never opened, which is answered and
  // forgotten.
  void RefusePeerStream(QuicStreamId id);
  // The peer's application streams that are open, and those announced that have not arrived.
  size_t NumOpenPeerStreams() const { return stream_ids_.NumOpenPeerStreams(); }
  // How many of them the session allows: the limit of open streams with the margin for streams
  // that the peer counts as closed before we do.
  size_t max_peer_streams() const { return stream_ids_.max_peer_streams(); }
  // How many streams of our own the peer allows open at once.
  size_t max_own_streams() const { return stream_ids_.max_own_streams(); }
  // Whether one more stream of our own stays within the peer's limit of open streams.
  bool MayOpenOutgoingStream() const { return stream_ids_.MayOpenOutgoingStream(); }
  // The stream ids that the session keeps beside its open streams: bounded by the limit of open
  // streams, whatever the number of streams that ever opened and closed.
  size_t RememberedStreamIds() const;
  uint64_t refused_peer_streams() const { return stream_ids_.refused_peer_streams(); }
  // Of the peer's application streams: the largest that it opened or that was refused, or the id
  // just below its first. Its reach starts there.
  QuicStreamId LargestPeerStreamId() const { return stream_ids_.LargestPeerStreamId(); }
  const StreamIdBook& stream_ids() const { return stream_ids_; }
  // Whether what the frame brings to stream `id` would be taken, as the session and the stream
  // would take it after the packet's earlier frames.
  bool WouldAccept(QuicStreamId id, const StreamArrival& arrival, JudgedFrames* earlier) const;
  // A final offset for a stream closed here settles the connection's window.
  bool WouldSettleClosedStream(QuicStreamId id, const StreamArrival& arrival,
                               JudgedFrames* earlier) const;
  // What the final offset of a closed stream does: nothing (its end was known, or it was never
  // open here), settles the window by `increment`, or would pass the connection's window once it
  // had grown by `growth` already. The one rule of both the handler and the judgement; `earlier`,
  // when judging, holds the ends that the packet's earlier frames made the session wait for.
  struct Settlement {
    enum Kind { kNothing, kSettles, kViolates } kind = kNothing;
    QuicByteCount increment = 0;
    // Below what the stream had received when it closed.
    bool below_received = false;
  };
  Settlement SettleClosedStream(QuicStreamId id, QuicStreamOffset final_offset,
                                QuicByteCount growth = 0,
                                const JudgedFrames* earlier = nullptr) const;

  // Only while MayOpenOutgoingStream(). The stream that takes the last id of ours ends the
  // connection once it is activated.
  QuicStreamId GetNextStreamId() { return stream_ids_.GetNextStreamId(); }
  QuicStreamId GetCurrentNextStreamId() const { return stream_ids_.GetCurrentNextStreamId(); }
  void SetNextStreamIdForTesting(QuicStreamId id) { stream_ids_.SetNextStreamIdForTesting(id); }

  // The stream has sent and received its FIN.
  void StreamDraining(QuicStreamId id);
  // The stream's peer end has arrived in full and ours was sent: the end that opened it counts it
  // closed, and the limit of the peer's streams counts it so too. What it still holds unread stays
  // within the windows and the bounds on data credited early. False for a stream that is not open
  // here, which counts nothing.
  bool OnStreamFinishedOnTheWire(QuicStreamId id);
  void CloseStreamInner(QuicStreamId id, bool locally_reset);
  // The session frees a closed stream only in its destructor. The subclass may take one off this
  // list at any time, but must not free it before the calls that closed it have returned.
  ClosedStreams& closed_streams() { return closed_streams_; }

  void MarkConnectionLevelWriteBlocked(QuicStreamId id, QuicPriority priority);
  bool HasDataToWrite() const;
  // 1 while data of the stream is unacknowledged, 2 while it is in queued packets, else 0.
  int GetRetranNumFromStream(QuicStreamId id);

  bool IsConnectionFlowControlBlocked() const { return flow_controller_.IsBlocked(); }
  bool IsStreamFlowControlBlocked();
  // Settles the connection's window for a stream that was closed before its end was known.
  void UpdateFlowControlOnFinalReceivedByteOffset(QuicStreamId id, QuicStreamOffset final_offset);
  // The session's window keeps its ratio to the stream window.
  void AdjustInitialFlowControlWindows(size_t stream_window);
  void EnableAutoTuneReceiveWindow();
  void OnNewStreamFlowControlWindow(QuicStreamOffset window);
  void OnNewSessionFlowControlWindow(QuicStreamOffset window);

  // Sets every limit on streams from the maximum that both ends agreed on (StreamIdBook). The limit
  // of the closed streams that still wait for their final offset is that of the peer's streams,
  // with its margin, as are the peer's reach and the ids kept that it skipped.
  size_t max_open_streams() const { return stream_ids_.max_peer_streams(); }
  void set_max_open_streams(size_t agreed);

  void SendGoAway(QuicErrorCode error, const std::string& reason);
  bool goaway_sent() const;
  bool goaway_received() const;

  QuicErrorCode error() const { return error_; }
  void SetError(QuicErrorCode error) { error_ = error; }

  // Stops the process once destruction has begun; perspective() and connection_id() do not.
  QuicConnection* connection() const {
    if (liveness_ != ALIVE) [[unlikely]] {
      CrashIfInvalid();
    }
    return connection_.get();
  }
  Perspective perspective() const;
  QuicConnectionId connection_id() const;
  QuicConfig* config() { return &config_; }
  QuicFlowController* flow_controller() { return &flow_controller_; }
  const QuicFlowController* flow_controller() const { return &flow_controller_; }

  // With fetch-ahead, what the streams hold unread, in order or behind a gap, that they credited to
  // the connection's window as it arrived; each frame counts with its bookkeeping. The limit is the
  // largest stream window unless the connection's set-up says otherwise. Up to the limit,
  // and while the process as a whole stays within its own (FetchAheadBudget), a frame is credited
  // at once; beyond, only as it is read, so that the window slows the sender.
  void set_gap_bytes_limit(QuicByteCount limit) { gap_bytes_limit_ = limit; }
  // Charges what an application stream that the peer opens may leave held, as it opens. While
  // `may_take` is false a new stream is refused with a reset, and its connect record too; `take`
  // charges, null when it cannot. The stream keeps the charge (ReliableQuicStream::TakeOpenCharge).
  struct PeerStreamCharge {
    std::function<bool()> may_take;
    std::function<std::shared_ptr<const void>()> take;
  };
  void set_peer_stream_charge(PeerStreamCharge charge) { peer_stream_charge_ = std::move(charge); }
  QuicByteCount gap_bytes_limit() const { return gap_bytes_limit_; }
  QuicByteCount bytes_credited_unread() const { return bytes_credited_unread_; }
  // False, and nothing taken, when `bytes` more would pass either limit.
  bool TakeEarlyCredit(QuicByteCount bytes);
  void ReleaseEarlyCredit(QuicByteCount bytes);

  // What the buffered frames of all the session's streams hold, credited early or not, each by
  // what it really costs (QuicStreamSequencer::HeldSize), until it is read or its stream freed.
  QuicByteCount bytes_held_by_frames() const { return bytes_held_by_frames_; }
  // Of them, what was not credited early: the session's part of the process's total.
  QuicByteCount bytes_held_uncredited() const {
    return bytes_held_by_frames_ - std::min(bytes_credited_unread_, bytes_held_by_frames_);
  }
  // The most that they may hold, with fetch-ahead off as on: the room for early credit (with
  // fetch-ahead only), twice the connection's window in frames of full size, and on each stream
  // that the peer may open two small writes in buffers of their own: one in order, and one behind
  // the gap that a lost packet leaves, on every stream at once. Adjacent frames share one buffer,
  // so that what data in order holds follows its bytes; frames apart from each other each hold a
  // buffer, and only a peer that scatters tiny frames reaches the bound. Past it the connection
  // closes as for a peer that sent past its window, or a stream that waits for a socket is reset.
  // Streams that finished on the wire but stay for their reader are charged here too.
  QuicByteCount HeldFramesLimit() const;
  // Whether a frame that holds `held` may be buffered once the packet's earlier frames hold
  // `judged` more, and if not, which bound refuses it: the one rule of the handler and the
  // judgement. Past the connection's own bound the connection closes (or a stream that waits for a
  // socket is reset); past the process's total (HeldFramesTotal), which a connection meets only
  // beyond its even share (before its handshake is confirmed, beyond a handshake's room), the
  // frame's stream is reset and the connection goes on. A frame that its reader takes as it arrives
  // (`read_at_once`) meets the connection's bound only.
  // A frame of a stream that waits for a socket leaves a window's worth of the connection's bound
  // to each kind above its own: what waits is refused before it closes the connection, and what
  // waits for a listener before it refuses a connect to a live one.
  HeldFrameRoom RoomForFrame(QuicByteCount held, QuicByteCount judged = 0,
                             SocketWait wait = SocketWait::kNone, bool read_at_once = false) const;
  bool MayHoldFrame(QuicByteCount held, QuicByteCount judged = 0,
                    SocketWait wait = SocketWait::kNone) const {
    return RoomForFrame(held, judged, wait) == HeldFrameRoom::kRoom;
  }
  // Charged to the session's count and to the process's total alike.
  void HoldFrames(QuicByteCount held);
  void ReleaseHeldFrames(QuicByteCount held);

 private:
  enum Liveness : uint32_t { ALIVE = 0xCA11AB13, DEAD = 0xDEADBEEF };
  static constexpr QuicByteCount kDefaultEarlyCreditLimit = 16 << 20;

  // A snapshot, so that the caller may close streams while it walks them.
  std::vector<ReliableQuicStream*> AllStreams() const;
  void ApplyReceivedWindowOptions();
  // False when `window` closed the connection. `kind` names it in the log.
  bool AcceptPeerWindow(const char* kind, QuicStreamOffset window);
  void CrashIfInvalid() const;
  // Resets each id that the book forgot, and waits for its end from offset 0.
  void RefuseForgottenStreams(const StreamIdBook::Forgotten& forgotten);
  void RefuseForgottenStream(QuicStreamId id);
  // What a stream's close does to the ids, for the session and for the judgement alike: the stream
  // leaves the open ones, unless its finish on the wire took it out already. Null for a stream that
  // the judged packet opened, which has finished nothing before it.
  static StreamIdBook::Forgotten NoteStreamClosed(StreamIdBook& ids, QuicStreamId id,
                                                  const ReliableQuicStream* stream);
  // Whether the session waits for the ends of more closed streams than it allows, which closes the
  // connection after a frame.
  bool TooManyAwaitedEnds(size_t awaited) const { return awaited > max_open_streams(); }

  // The judgement's side: what the handlers above leave for the packet's next frame, from their
  // own operations, applied to `earlier`.
  // The live stream of the id, a fixed channel or not, without creating one.
  const ReliableQuicStream* OpenStream(QuicStreamId id) const;
  // The stream ids as the packet's earlier frames left them, and a copy to change.
  const StreamIdBook& JudgedIds(const JudgedFrames* earlier) const;
  StreamIdBook& JudgedIdsToChange(JudgedFrames* earlier) const;
  // The stream opens, as ActivateStream opens it.
  void JudgeOpenedStream(QuicStreamId id, JudgedFrames* earlier) const;
  // The stream is refused, as RefusePeerStream refuses it.
  void JudgeRefusedStream(QuicStreamId id, JudgedFrames* earlier) const;
  // The ids that the book forgot, or the one refused, wait for their ends from offset 0.
  void JudgeAwaitedEndFromZero(QuicStreamId id, JudgedFrames* earlier) const;
  // The offset that the closed stream had received when it closed, while the session waits for its
  // end.
  std::optional<QuicStreamOffset> AwaitedEnd(QuicStreamId id, const JudgedFrames* earlier) const;
  // False, and the frame refused, when the frame leaves the session waiting for too many ends, as
  // PostProcessAfterData would find.
  bool JudgeAwaitedEnds(JudgedFrames* earlier) const;
  void JudgeHeldBackWriters(size_t awaited, JudgedFrames* earlier) const;
  const char* Side() const;

  std::map<QuicStreamId, QuicStreamOffset> locally_closed_streams_highest_offset_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<VisitorShim> visitor_shim_;
  ClosedStreams closed_streams_;
  QuicConfig config_;
  std::unordered_map<QuicStreamId, ReliableQuicStream*> static_stream_map_;
  std::unordered_map<QuicStreamId, std::unique_ptr<ReliableQuicStream>> dynamic_stream_map_;
  // Every stream that the peer ever opened, for GetNumOpenStreams.
  size_t incoming_streams_ = 0;
  std::unordered_set<QuicStreamId> draining_streams_;
  QuicWriteBlockedList write_blocked_streams_;
  StreamIdBook stream_ids_;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  bool has_pending_handshake_ = false;
  QuicFlowController flow_controller_;
  QuicByteCount gap_bytes_limit_ = kDefaultEarlyCreditLimit;
  PeerStreamCharge peer_stream_charge_;
  bool peer_streams_wait_for_socket_ = false;
  // Bit `id` for each stream that ReadsOnArrival, in the room behind the flag.
  uint32_t read_on_arrival_ = 0;
  // Announced by records that name a served port, until their streams open; within the count of
  // announced streams.
  std::unordered_set<QuicStreamId> expected_takers_;
  QuicByteCount bytes_credited_unread_ = 0;
  QuicByteCount bytes_held_by_frames_ = 0;
  bool shares_held_total_ = false;

  // A debugging aid for use after destruction; nothing may rely on it. Volatile, or the compiler
  // would drop the destructor's store.
  volatile Liveness liveness_ = ALIVE;
  std::optional<base::debug::StackTrace> destruction_stack_;
};

}  // namespace net
