// Life cycle of the session, its streams, and the order of their writes.

#include "net/quic/session/quic_session.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/debug/debugger.h"
#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/stl_util.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/session/fetch_ahead_budget.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_crypto_stream.h"
#include "net/quic/session/reliable_quic_stream.h"
#include "net/quic/session/visitor_shim.h"

namespace net {

QuicSession::QuicSession(std::unique_ptr<QuicConnection> connection, const QuicConfig& config)
    : connection_(std::move(connection)),
      visitor_shim_(std::make_unique<VisitorShim>(this)),
      config_(config),
      stream_ids_(perspective(), config_.MaxStreamsPerConnection()),
      flow_controller_(connection_.get(), kConnectionLevelId,
                       config_.GetInitialSessionFlowControlWindowToSend(),
                       config_.GetInitialSessionFlowControlWindowToSend(),
                       /*auto_tune_receive_window=*/false) {
  flow_controller_.set_unread_credit(&bytes_credited_unread_);
  // The handshake's reader takes each message as its bytes arrive.
  SetReadOnArrival(kCryptoStreamId);
  // A forged first packet is enough to have a session built.
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "QuicSession::QuicSession connection_id: 0x"
                                           << std::hex << connection_id() << " , session: " << this;
}

void QuicSession::Initialize() {
  connection_->set_visitor(visitor_shim_.get());
  connection_->SetFromConfig(config_);
  static_stream_map_[kCryptoStreamId] = GetCryptoStream();
}

QuicSession::~QuicSession() {
  liveness_ = DEAD;
  destruction_stack_.emplace();
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE()) << "QuicSession::~QuicSession connection_id: 0x"
                                           << std::hex << connection_id() << " , session: " << this;
  closed_streams_.clear();
  dynamic_stream_map_.clear();
  // Open streams go without closing.
  FetchAheadBudget::Shared().Give(bytes_credited_unread_);
  // The streams gave back what their frames held, but not the early credit, which ends here.
  HeldFramesTotal::Shared().Add(bytes_credited_unread_);
  HeldFramesTotal::Shared().Give(std::exchange(bytes_held_by_frames_, 0));
  if (shares_held_total_) HeldFramesTotal::Shared().Leave();
  LOG_IF(WARNING, locally_closed_streams_highest_offset_.size() > max_open_streams())
      << "Surprisingly high number of locally closed streams still waiting for final byte offset: "
      << locally_closed_streams_highest_offset_.size();
}

void QuicSession::CrashIfInvalid() const {
  const Liveness liveness = liveness_;
  // Copied into this frame, where a crash dump shows it.
  const std::optional<base::debug::StackTrace> destruction_stack = destruction_stack_;
  base::debug::Alias(&destruction_stack);
  LOG(INFO) << "QuicSession::CrashIfInvalid error ,this=" << this;
  CHECK(ALIVE == liveness);
}

Perspective QuicSession::perspective() const { return connection_->perspective(); }

QuicConnectionId QuicSession::connection_id() const { return connection_->connection_id(); }

bool QuicSession::TakeEarlyCredit(QuicByteCount bytes) {
  if (bytes > gap_bytes_limit_ - std::min(bytes_credited_unread_, gap_bytes_limit_)) return false;
  if (!FetchAheadBudget::Shared().Take(bytes)) return false;
  bytes_credited_unread_ += bytes;
  // What is credited early counts to the fetch-ahead budget instead of the held frames' total.
  HeldFramesTotal::Shared().Give(bytes);
  return true;
}

void QuicSession::ReleaseEarlyCredit(QuicByteCount bytes) {
  bytes_credited_unread_ -= bytes;
  FetchAheadBudget::Shared().Give(bytes);
  HeldFramesTotal::Shared().Add(bytes);
}

const char* QuicSession::Side() const {
  return perspective() == IS_SERVER ? "Server: " : " Client: ";
}

// Finding and opening streams.

ReliableQuicStream* QuicSession::GetStream(QuicStreamId id) {
  if (const auto found = static_stream_map_.find(id); found != static_stream_map_.end()) {
    return found->second;
  }
  return GetDynamicStream(id);
}

ReliableQuicStream* QuicSession::GetDynamicStream(QuicStreamId id) {
  if (const auto found = dynamic_stream_map_.find(id); found != dynamic_stream_map_.end()) {
    return found->second.get();
  }
  LOG_IF(FATAL, static_stream_map_.contains(id))
      << "Attempt to call GetDynamicStream for a static stream";
  return GetIncomingDynamicStream(id);
}

ReliableQuicStream* QuicSession::GetIncomingDynamicStream(QuicStreamId id) {
  switch (FateOfNewStream(id)) {
    case NewStreamFate::kOpen:
      break;
    case NewStreamFate::kClosed:
      return nullptr;
    case NewStreamFate::kRefuse:
    case NewStreamFate::kOutOfReach:
    case NewStreamFate::kNotThePeers:
      RefusePeerStream(id);
      return nullptr;
  }
  // Before anything of it is made, so that a stream past the bound costs nothing.
  std::shared_ptr<const void> charge;
  if (peer_stream_charge_.take && IsPeerApplicationStream(id)) {
    charge = peer_stream_charge_.take();
    if (!charge) {
      RefusePeerStream(id);
      return nullptr;
    }
  }
  ++incoming_streams_;
  std::unique_ptr<ReliableQuicStream> stream = CreateIncomingDynamicStream(id);
  ReliableQuicStream* const created = stream.get();
  if (created) {
    created->set_open_charge(std::move(charge));
    created->set_socket_wait(SocketWaitOf(id));
    expected_takers_.erase(id);
    ActivateStream(std::move(stream));
  } else {
    // Refused by the subclass, for good.
    RefuseForgottenStreams(stream_ids_.NoteClosedStream(id));
  }
  return created;
}

SocketWait QuicSession::SocketWaitOf(QuicStreamId id) const {
  if (!peer_streams_wait_for_socket_ || !IsPeerApplicationStream(id)) return SocketWait::kNone;
  return expected_takers_.contains(id) ? SocketWait::kAccept : SocketWait::kTaker;
}

void QuicSession::SetReadOnArrival(QuicStreamId id) {
  CHECK_LT(id, kReadOnArrivalIds);
  read_on_arrival_ |= uint32_t{1} << id;
}

void QuicSession::ExpectTaker(QuicStreamId id) {
  if (!ExistStream(id) && !IsClosedStream(id)) expected_takers_.insert(id);
}

bool QuicSession::IsClosedStream(QuicStreamId id) const {
  if (static_stream_map_.contains(id) || ExistStream(id)) return false;
  return stream_ids_.IsClosedId(id);
}

QuicSession::NewStreamFate QuicSession::FateOfNewStream(QuicStreamId id,
                                                        const JudgedFrames* earlier) const {
  if (static_stream_map_.contains(id) || ExistStream(id)) return NewStreamFate::kOpen;
  const NewStreamFate fate = JudgedIds(earlier).FateOfNewStream(id);
  // Past the bound of what the peer's streams may leave held.
  if (fate == NewStreamFate::kOpen && peer_stream_charge_.may_take && IsPeerApplicationStream(id) &&
      !peer_stream_charge_.may_take()) {
    return NewStreamFate::kRefuse;
  }
  return fate;
}

bool QuicSession::MayBePeerStream(QuicStreamId id) const {
  return IsPeerApplicationStream(id) && FateOfNewStream(id) == NewStreamFate::kOpen;
}

bool QuicSession::AnnouncePeerStream(QuicStreamId id) {
  if (!MayBePeerStream(id)) return false;
  if (!ExistStream(id)) stream_ids_.Announce(id);
  return true;
}

void QuicSession::RefusePeerStream(QuicStreamId id) {
  if (static_stream_map_.contains(id)) return;
  expected_takers_.erase(id);
  stream_ids_.CountRefusal();
  if (const auto open = dynamic_stream_map_.find(id); open != dynamic_stream_map_.end()) {
    return open->second->Reset(QUIC_STREAM_CANCELLED);
  }
  if (IsClosedStream(id)) return;
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << Side() << "connection_id: 0x" << std::hex << connection_id() << std::dec
      << " , refuse stream " << id << ", open peer streams: " << NumOpenPeerStreams()
      << ", limit: " << max_peer_streams() << ", refused: " << refused_peer_streams();
  if (connection_->connected()) connection_->SendRstStream(id, QUIC_STREAM_CANCELLED, 0);
  // An id of ours that we never opened is answered and forgotten: the peer cannot have opened it.
  if (!IsPeerApplicationStream(id)) return;
  // Beyond the reach too: the peer's reach starts from it from now on, so that it stays closed.
  const StreamIdBook::Forgotten forgotten = stream_ids_.NoteClosedStream(id);
  // Nothing of it was counted against the connection's window; its final offset settles it.
  locally_closed_streams_highest_offset_.emplace(id, 0);
  RefuseForgottenStreams(forgotten);
}

StreamIdBook::Forgotten QuicSession::NoteStreamClosed(StreamIdBook& ids, QuicStreamId id,
                                                      const ReliableQuicStream* stream) {
  return ids.OnStreamClosed(id, /*counted=*/!stream || !stream->finished_on_the_wire());
}

void QuicSession::RefuseForgottenStreams(const StreamIdBook::Forgotten& forgotten) {
  for (const QuicStreamId id : forgotten) RefuseForgottenStream(id);
}

// No honest peer leaves more streams behind than it may have open. One forgotten counts as
// refused, so that the peer hears of it and its end still settles the connection's window.
void QuicSession::RefuseForgottenStream(QuicStreamId id) {
  stream_ids_.CountRefusal();
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << Side() << "connection_id: 0x" << std::hex << connection_id() << std::dec
      << " , forget skipped stream " << id << ", largest: " << LargestPeerStreamId()
      << ", refused: " << refused_peer_streams();
  if (connection_->connected()) connection_->SendRstStream(id, QUIC_STREAM_CANCELLED, 0);
  locally_closed_streams_highest_offset_.emplace(id, 0);
}

size_t QuicSession::RememberedStreamIds() const {
  return stream_ids_.RememberedIds() + locally_closed_streams_highest_offset_.size() +
         draining_streams_.size();
}

void QuicSession::ActivateStream(std::unique_ptr<ReliableQuicStream> stream) {
  const QuicStreamId id = stream->id();
  VLOG(1) << Side() << "num_streams: " << dynamic_stream_map_.size() << ". activating " << id;
  CHECK(!ContainsKey(dynamic_stream_map_, stream->id()));
  CHECK(!ContainsKey(static_stream_map_, stream->id()));
  dynamic_stream_map_.emplace(id, std::move(stream));
  connection_->SetNumOpenStreams(dynamic_stream_map_.size());
  RefuseForgottenStreams(stream_ids_.OnStreamOpened(id));
  // Our ids never start again, or they would meet the handshake stream and the fixed channels: the
  // connection ends, as any other that the peer connects again after.
  if (IsOwnApplicationStream(id) && !stream_ids_.OwnStreamIdsLeft() && connection_->connected()) {
    LOG(INFO) << Side() << "connection_id: 0x" << std::hex << connection_id() << std::dec
              << " , stream " << id << " took the last stream id of ours, closing";
    connection_->SendConnectionCloseWithDetails(QUIC_TOO_MANY_OPEN_STREAMS, "Out of stream ids.");
  }
}

size_t QuicSession::GetNumOpenStreams() const {
  return dynamic_stream_map_.size() + incoming_streams_ - draining_streams_.size();
}

std::vector<ReliableQuicStream*> QuicSession::AllStreams() const {
  std::vector<ReliableQuicStream*> streams;
  for (const auto& [id, stream] : static_stream_map_) streams.push_back(stream);
  for (const auto& [id, stream] : dynamic_stream_map_) streams.push_back(stream.get());
  return streams;
}

// Received frames.

void QuicSession::OnStreamFrame(const QuicStreamFrame& frame) {
  if (ReliableQuicStream* stream = GetStream(frame.stream_id)) return stream->OnStreamFrame(frame);
  if (!frame.fin) return;
  const QuicStreamOffset final_offset = frame.offset + frame.data.size();
  if (final_offset < frame.offset) {
    return connection_->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  }
  UpdateFlowControlOnFinalReceivedByteOffset(frame.stream_id, final_offset);
}

bool QuicSession::WouldAcceptStreamFrame(const QuicStreamFrame& frame,
                                         JudgedFrames* earlier) const {
  if (!WouldAccept(frame.stream_id,
                   {.offset = frame.offset, .length = frame.data.size(), .fin = frame.fin},
                   earlier)) {
    return false;
  }
  return JudgeAwaitedEnds(earlier);
}

bool QuicSession::WouldAcceptRstStream(const QuicRstStreamFrame& frame,
                                       JudgedFrames* earlier) const {
  if (static_stream_map_.contains(frame.stream_id)) {
    return earlier->Refuse(JudgedRefusal::kByItsHandler);
  }
  if (!WouldAccept(frame.stream_id, {.offset = frame.byte_offset, .fin = true, .reset = true},
                   earlier)) {
    return false;
  }
  return JudgeAwaitedEnds(earlier);
}

// Routes the frame as OnStreamFrame and OnRstStream do, on what the packet's earlier frames left.
bool QuicSession::WouldAccept(QuicStreamId id, const StreamArrival& arrival,
                              JudgedFrames* earlier) const {
  const JudgedFrames::Stream* const judged = earlier->Find(id);
  if (judged && judged->closed) return WouldSettleClosedStream(id, arrival, earlier);
  const ReliableQuicStream* const open = OpenStream(id);
  if (open) {
    if (!open->WouldAccept(arrival, earlier)) return false;
  } else {
    if (!judged || !judged->opened) {
      const NewStreamFate fate = FateOfNewStream(id, earlier);
      switch (fate) {
        case NewStreamFate::kOpen:
          break;
        case NewStreamFate::kRefuse:
          // A close that the judgement did not follow may have made room for it.
          if (earlier->possible_closes > 0) {
            return earlier->Refuse(JudgedRefusal::kLimitAfterAClose);
          }
          JudgeRefusedStream(id, earlier);
          return WouldSettleClosedStream(id, arrival, earlier);
        case NewStreamFate::kClosed:
          return WouldSettleClosedStream(id, arrival, earlier);
        case NewStreamFate::kOutOfReach:
        case NewStreamFate::kNotThePeers:
          return earlier->Refuse(JudgedRefusal::kStreamOutOfReach);
      }
      JudgeOpenedStream(id, earlier);
    }
    if (!ReliableQuicStream::WouldANewStreamAccept(
            *this, id, config_.GetInitialStreamFlowControlWindowToSend(), arrival, earlier)) {
      return false;
    }
  }
  ++earlier->frames_that_may_credit;
  // A reset closes both sides of the stream, and the session closes it with its final offset, as
  // CloseStreamInner counts it.
  if (arrival.reset) {
    const StreamIdBook::Forgotten forgotten =
        NoteStreamClosed(JudgedIdsToChange(earlier), id, open);
    for (const QuicStreamId lost : forgotten) JudgeAwaitedEndFromZero(lost, earlier);
  }
  return true;
}

// A window update opens a stream as OnWindowUpdateFrame does, and is dropped for any other. One
// that lets a blocked writer go on may have it write its end and close the stream. Whatever it
// does, the ends awaited are counted after it, as after any other frame.
bool QuicSession::WouldAcceptWindowUpdate(const QuicWindowUpdateFrame& frame,
                                          JudgedFrames* earlier) const {
  const QuicStreamId id = frame.stream_id;
  if (id == kConnectionLevelId) {
    if (flow_controller_.UnblocksSending(frame.byte_offset)) {
      earlier->held_back_writers_go_on = true;
    }
    return JudgeAwaitedEnds(earlier);
  }
  JudgedFrames::Stream* const judged = earlier->Find(id);
  if (judged && judged->writer_woken) return earlier->Refuse(JudgedRefusal::kAfterAWokenWriter);
  if (judged && judged->closed) return JudgeAwaitedEnds(earlier);
  const ReliableQuicStream* const open = OpenStream(id);
  if (open) {
    if (!open->WakesWriter(frame.byte_offset) || !open->MayWriteItsEnd()) {
      return JudgeAwaitedEnds(earlier);
    }
    // Its end sent, the stream may count as finished, which frees room for another, or close, which
    // credits the connection's window with all that it received.
    ++earlier->possible_closes;
    ++earlier->frames_that_may_credit;
    // Its end may finish the stream on the wire while its reader keeps it, which charges it to the
    // bound on what buffered frames hold, as the later frames then meet it.
    if (const QuicByteCount charge = open->ChargeOfItsEnd(judged)) {
      if (!MayHoldFrame(charge, earlier->bytes_held)) {
        return earlier->Refuse(JudgedRefusal::kEndMayPassHeldBound);
      }
      earlier->bytes_held += charge;
    }
    // While its reader listens, the writer ends only its own side, and the stream's later frames
    // meet it as the judgement sees it. Once the reader has closed its side, or may have read the
    // end that the packet brought, the writer's end closes the stream.
    const bool read_side_may_be_closed = open->read_side_closed() || (judged && judged->ended);
    if (!read_side_may_be_closed) return JudgeAwaitedEnds(earlier);
    earlier->Get(id).writer_woken = true;
    // Closed by its writer, a stream whose end has not arrived waits for it.
    if (!open->HasFinalReceivedByteOffset()) ++earlier->possible_awaited_ends;
    return JudgeAwaitedEnds(earlier);
  }
  if (judged && judged->opened) return JudgeAwaitedEnds(earlier);
  const NewStreamFate fate = FateOfNewStream(id, earlier);
  if (fate == NewStreamFate::kRefuse && earlier->possible_closes > 0) {
    return earlier->Refuse(JudgedRefusal::kLimitAfterAClose);
  }
  if (fate == NewStreamFate::kOpen) JudgeOpenedStream(id, earlier);
  return JudgeAwaitedEnds(earlier);
}

// Their handlers change nothing that a later frame meets, but the shim follows them with
// PostProcessAfterData, as it follows a stream frame, a reset or a window update.
bool QuicSession::WouldAcceptGoAway(const QuicGoAwayFrame& /*frame*/, JudgedFrames* earlier) const {
  return JudgeAwaitedEnds(earlier);
}

bool QuicSession::WouldAcceptBlockedFrame(const QuicBlockedFrame& /*frame*/,
                                          JudgedFrames* earlier) const {
  return JudgeAwaitedEnds(earlier);
}

// A packet taken is followed by a write, and PostProcessAfterData follows that too: a packet of
// frames that the session hears nothing of (acks, pings) closes the connection after it, once the
// connection may write.
bool QuicSession::WouldAcceptPacket(JudgedFrames* earlier) const {
  return JudgeAwaitedEnds(earlier) || earlier->Refuse(JudgedRefusal::kWriteAfterCloses);
}

const ReliableQuicStream* QuicSession::OpenStream(QuicStreamId id) const {
  if (const auto found = static_stream_map_.find(id); found != static_stream_map_.end()) {
    return found->second;
  }
  const auto found = dynamic_stream_map_.find(id);
  return found == dynamic_stream_map_.end() ? nullptr : found->second.get();
}

const StreamIdBook& QuicSession::JudgedIds(const JudgedFrames* earlier) const {
  return earlier && earlier->ids ? *earlier->ids : stream_ids_;
}

StreamIdBook& QuicSession::JudgedIdsToChange(JudgedFrames* earlier) const {
  if (!earlier->ids) earlier->ids.emplace(stream_ids_);
  return *earlier->ids;
}

void QuicSession::JudgeOpenedStream(QuicStreamId id, JudgedFrames* earlier) const {
  earlier->Get(id).opened = true;
  const StreamIdBook::Forgotten forgotten = JudgedIdsToChange(earlier).OnStreamOpened(id);
  for (const QuicStreamId lost : forgotten) JudgeAwaitedEndFromZero(lost, earlier);
}

void QuicSession::JudgeRefusedStream(QuicStreamId id, JudgedFrames* earlier) const {
  StreamIdBook& ids = JudgedIdsToChange(earlier);
  ids.CountRefusal();
  // Of ours, answered and forgotten; the peer's waits for its end, and widens its reach.
  if (!ids.IsPeerApplicationStream(id)) return;
  const StreamIdBook::Forgotten forgotten = ids.NoteClosedStream(id);
  JudgeAwaitedEndFromZero(id, earlier);
  for (const QuicStreamId lost : forgotten) JudgeAwaitedEndFromZero(lost, earlier);
}

void QuicSession::JudgeAwaitedEndFromZero(QuicStreamId id, JudgedFrames* earlier) const {
  if (earlier->awaited_ends.emplace(id, 0).second &&
      !locally_closed_streams_highest_offset_.contains(id)) {
    ++earlier->awaited_ends_added;
  }
}

// Writers that the connection's window or the sender held back write after a packet that lets them
// go on, and one that holds its end and whose reader has closed its side closes its stream with
// that end, which may leave the stream waiting for the peer's. A writer that holds no end writes on
// and closes nothing. While the open streams could not fill the ends allowed, which of them those
// are does not matter.
void QuicSession::JudgeHeldBackWriters(size_t awaited, JudgedFrames* earlier) const {
  if (!earlier->held_back_writers_go_on || earlier->held_back_writers_counted) return;
  if (!TooManyAwaitedEnds(awaited + earlier->possible_awaited_ends + dynamic_stream_map_.size())) {
    return;
  }
  earlier->held_back_writers_counted = true;
  for (const auto& [open_id, stream] : dynamic_stream_map_) {
    earlier->possible_awaited_ends += stream->read_side_closed() && stream->MayWriteItsEnd() &&
                                      !stream->HasFinalReceivedByteOffset();
  }
}

std::optional<QuicStreamOffset> QuicSession::AwaitedEnd(QuicStreamId id,
                                                        const JudgedFrames* earlier) const {
  if (earlier) {
    if (const auto changed = earlier->awaited_ends.find(id);
        changed != earlier->awaited_ends.end()) {
      return changed->second;
    }
  }
  const auto entry = locally_closed_streams_highest_offset_.find(id);
  if (entry == locally_closed_streams_highest_offset_.end()) return std::nullopt;
  return entry->second;
}

bool QuicSession::JudgeAwaitedEnds(JudgedFrames* earlier) const {
  const size_t awaited =
      static_cast<size_t>(static_cast<int64_t>(locally_closed_streams_highest_offset_.size()) +
                          earlier->awaited_ends_added);
  if (TooManyAwaitedEnds(awaited)) return earlier->Refuse(JudgedRefusal::kByItsHandler);
  JudgeHeldBackWriters(awaited, earlier);
  if (TooManyAwaitedEnds(awaited + earlier->possible_awaited_ends)) {
    return earlier->Refuse(JudgedRefusal::kMayLeaveTooManyEnds);
  }
  return true;
}

bool QuicSession::WouldSettleClosedStream(QuicStreamId id, const StreamArrival& arrival,
                                          JudgedFrames* earlier) const {
  // A peer may send again what it sent before it heard of the close; only a final offset counts.
  if (!arrival.fin) return true;
  const QuicStreamOffset final_offset = arrival.end();
  if (final_offset < arrival.offset) return earlier->Refuse(JudgedRefusal::kByItsHandler);
  JudgedFrames::Stream& judged = earlier->Get(id);
  if (judged.closed) return true;  // Settled already, or never waiting.
  const Settlement settlement =
      SettleClosedStream(id, final_offset, earlier->connection_bytes, earlier);
  switch (settlement.kind) {
    case Settlement::kNothing:
      return true;
    case Settlement::kViolates:
      return earlier->Refuse(earlier->frames_that_may_credit > 0
                                 ? JudgedRefusal::kCreditWithinPacket
                                 : JudgedRefusal::kByItsHandler);
    case Settlement::kSettles:
      break;
  }
  if (settlement.below_received) return earlier->Refuse(JudgedRefusal::kEndBelowHighest);
  earlier->connection_bytes += settlement.increment;
  ++earlier->frames_that_may_credit;
  // Settled only while awaited: the session waits for its end no more.
  earlier->awaited_ends.insert_or_assign(id, std::nullopt);
  --earlier->awaited_ends_added;
  judged.closed = true;
  return true;
}

void QuicSession::OnRstStream(const QuicRstStreamFrame& frame) {
  VLOG(1) << Side() << frame.stream_id << ", OnRstStream";
  if (static_stream_map_.contains(frame.stream_id)) {
    connection()->SendConnectionCloseWithDetails(QUIC_INVALID_STREAM_ID,
                                                 "Attempt to reset a static stream");
  } else if (ReliableQuicStream* stream = GetDynamicStream(frame.stream_id)) {
    stream->OnStreamReset(frame);
  } else {
    UpdateFlowControlOnFinalReceivedByteOffset(frame.stream_id, frame.byte_offset);
  }
}

void QuicSession::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  if (frame.stream_id == kConnectionLevelId) {
    VLOG(1) << Side() << "Received connection level flow control window update with byte offset: "
            << frame.byte_offset;
    flow_controller_.UpdateSendWindowOffset(frame.byte_offset);
    return;
  }
  // A window says nothing of the peer's data, so a stream that the rule refuses is not worth a
  // reset: the update is dropped.
  const bool known = static_stream_map_.contains(frame.stream_id) || ExistStream(frame.stream_id);
  if (!known && FateOfNewStream(frame.stream_id) != NewStreamFate::kOpen) return;
  if (ReliableQuicStream* stream = GetStream(frame.stream_id)) stream->OnWindowUpdateFrame(frame);
}

void QuicSession::OnBlockedFrame(const QuicBlockedFrame& frame) {
  VLOG(1) << Side() << "Received BLOCKED frame with stream id: " << frame.stream_id;
}

void QuicSession::PostProcessAfterData() {
  const size_t unfinished = locally_closed_streams_highest_offset_.size();
  if (!connection()->connected() || !TooManyAwaitedEnds(unfinished)) return;
  VLOG(1) << Side() << "PostProcessAfterData, QUIC_TOO_MANY_UNFINISHED_STREAMS, "
          << "locally_closed_streams_highest_offset_.size=" << unfinished
          << ", max_open_streams_=" << max_open_streams();
  connection_->SendConnectionClose(QUIC_TOO_MANY_UNFINISHED_STREAMS);
}

// Writing.

QuicConsumedData QuicSession::WritevData(QuicStreamId id, const QuicIOVector& data,
                                         QuicStreamOffset offset, bool fin,
                                         FecProtection fec_protection,
                                         QuicAckNotifier::DelegateInterface* delegate,
                                         bool carry_datagram) {
  return connection_->SendStreamData(id, data, offset, fin, fec_protection, delegate,
                                     carry_datagram);
}

void QuicSession::MarkConnectionLevelWriteBlocked(QuicStreamId id, QuicPriority priority) {
  if (id == kCryptoStreamId) has_pending_handshake_ = true;
  write_blocked_streams_.PushBack(id, priority);
}

void QuicSession::OnCanWrite() {
  // A stream that cannot finish queues itself again, so the number of turns is fixed first. Only
  // the handshake stream can write without the connection's window.
  const size_t turns = flow_controller_.IsBlocked() ? size_t{has_pending_handshake_}
                                                    : write_blocked_streams_.NumBlockedStreams();
  if (turns == 0) return;

  QuicConnection::ScopedPacketBundler bundler(connection_.get(), QuicConnection::NO_ACK);
  for (size_t turn = 0; turn < turns; ++turn) {
    if (write_blocked_streams_.NumBlockedStreams() == 0) {
      LOG(ERROR) << "WriteBlockedStream is missing";
      return connection_->CloseConnection(QUIC_INTERNAL_ERROR, /*from_peer=*/false);
    }
    if (!connection_->CanWriteStreamData()) return;
    const QuicStreamId id = write_blocked_streams_.PopFront();
    if (id == kCryptoStreamId) has_pending_handshake_ = false;
    ReliableQuicStream* stream = GetStream(id);
    if (stream && !stream->flow_controller()->IsBlocked()) stream->OnCanWrite();
  }
}

bool QuicSession::WillingAndAbleToWrite() const {
  return write_blocked_streams_.HasWriteBlockedCryptoOrHeadersStream() ||
         (!flow_controller_.IsBlocked() && write_blocked_streams_.HasWriteBlockedDataStreams());
}

bool QuicSession::HasDataToWrite() const {
  return write_blocked_streams_.NumBlockedStreams() > 0 || connection_->HasQueuedData();
}

int QuicSession::GetRetranNumFromStream(QuicStreamId id) {
  return connection_->GetStreamRetransFramesNum(id);
}

// Closing.

void QuicSession::SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                                QuicStreamOffset bytes_written) {
  VLOG(1) << Side() << "QuicSession::SendRstStream, id=" << id;
  if (static_stream_map_.contains(id)) {
    // A peer causes this with each conflicting FIN on the handshake stream.
    LOG_IF(ERROR, WITHIN_LOG_RATE()) << "Cannot send RST for a static stream with ID " << id;
    return;
  }
  if (connection()->connected()) connection_->SendRstStream(id, error, bytes_written);
  CloseStreamInner(id, /*locally_reset=*/true);
}

void QuicSession::CloseStream(QuicStreamId id) { CloseStreamInner(id, /*locally_reset=*/false); }

void QuicSession::CloseStreamInner(QuicStreamId id, bool locally_reset) {
  VLOG(1) << Side() << "Closing stream " << id;
  auto entry = dynamic_stream_map_.extract(id);
  if (!entry) {
    // The stream's OnClose comes back here.
    VLOG(1) << Side() << "Stream is already closed: " << id;
    return;
  }
  ReliableQuicStream* const stream = closed_streams_.emplace_back(std::move(entry.mapped())).get();
  const StreamIdBook::Forgotten forgotten = NoteStreamClosed(stream_ids_, id, stream);
  draining_streams_.erase(id);
  if (locally_reset) stream->set_rst_sent(true);
  if (!stream->HasFinalReceivedByteOffset()) {
    locally_closed_streams_highest_offset_[id] =
        stream->flow_controller()->highest_received_byte_offset();
    VLOG(1) << Side() << "CloseStreamInner, add offset, stream_id=" << id
            << ", locally_closed_streams_highest_offset_.size="
            << locally_closed_streams_highest_offset_.size();
  }
  RefuseForgottenStreams(forgotten);
  stream->OnClose();
  connection_->SetNumOpenStreams(dynamic_stream_map_.size());
}

bool QuicSession::OnStreamFinishedOnTheWire(QuicStreamId id) {
  if (!ExistStream(id)) return false;
  stream_ids_.OnPeerStreamFinished(id);
  return true;
}

void QuicSession::StreamDraining(QuicStreamId stream_id) {
  CHECK(ContainsKey(dynamic_stream_map_, stream_id));
  draining_streams_.insert(stream_id);
}

void QuicSession::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  CHECK(!connection_->connected());
  if (error_ == QUIC_NO_ERROR) error_ = error;
  while (!dynamic_stream_map_.empty()) {
    const QuicStreamId id = dynamic_stream_map_.begin()->first;
    dynamic_stream_map_.begin()->second->OnConnectionClosed(error, from_peer);
    if (ExistStream(id)) {
      LOG(ERROR) << Side() << "Stream failed to close under OnConnectionClosed";
      CloseStream(id);
    }
  }
}

void QuicSession::SendGoAway(QuicErrorCode error, const std::string& reason) {
  if (!goaway_sent())
    connection_->SendGoAway(error, stream_ids_.largest_fixed_peer_stream_id(), reason);
}

bool QuicSession::goaway_sent() const { return connection_->goaway_sent(); }

bool QuicSession::goaway_received() const { return connection_->goaway_received(); }

// The handshake.

bool QuicSession::IsEncryptionEstablished() { return GetCryptoStream()->encryption_established(); }

bool QuicSession::IsCryptoHandshakeConfirmed() { return GetCryptoStream()->handshake_confirmed(); }

void QuicSession::ShareHeldFramesTotal() {
  if (std::exchange(shares_held_total_, true)) return;
  HeldFramesTotal::Shared().Join();
}

void QuicSession::OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {
  switch (event) {
    case ENCRYPTION_FIRST_ESTABLISHED:
      return;
    case ENCRYPTION_REESTABLISHED:
      return connection_->RetransmitUnackedPackets(ALL_INITIAL_RETRANSMISSION);
    case HANDSHAKE_CONFIRMED:
      LOG_IF(ERROR, !config_.negotiated())
          << Side() << "Handshake confirmed without parameter negotiation.";
      return connection_->NeuterUnencryptedPackets();
  }
  LOG(ERROR) << Side() << "Got unknown handshake event: " << static_cast<int>(event);
}

}  // namespace net
