#include "net/quic/session/reliable_quic_stream.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/memory/ref_counted.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/session/quic_session.h"

namespace net {
namespace {

// Tells a writer's delegate once, when every piece into which its write was cut is acknowledged.
// Shared by the queued data and the notifiers of those pieces.
class ProxyAckNotifierDelegate : public QuicAckNotifier::DelegateInterface {
 public:
  explicit ProxyAckNotifierDelegate(DelegateInterface* delegate) : delegate_(delegate) {}

  void WroteData(bool last_data) {
    CHECK(!wrote_last_data_);
    ++pending_acks_;
    wrote_last_data_ = last_data;
  }

  void OnAckNotification(int num_retransmitted_packets, int num_retransmitted_bytes,
                         QuicTime::Delta delta_largest_observed) override {
    --pending_acks_;
    num_retransmitted_packets_ += num_retransmitted_packets;
    num_retransmitted_bytes_ += num_retransmitted_bytes;
    if (wrote_last_data_ && pending_acks_ == 0) {
      delegate_->OnAckNotification(num_retransmitted_packets_, num_retransmitted_bytes_,
                                   delta_largest_observed);
    }
  }

 private:
  const scoped_refptr<DelegateInterface> delegate_;
  int pending_acks_ = 0;
  bool wrote_last_data_ = false;
  int num_retransmitted_packets_ = 0;
  int num_retransmitted_bytes_ = 0;
};

iovec AsIovec(std::string_view data) { return {const_cast<char*>(data.data()), data.size()}; }

// Until the peer's window is known, it is taken to be as large as our own session window.
QuicStreamOffset InitialSendWindow(const QuicConfig& config) {
  return config.HasReceivedInitialStreamFlowControlWindowBytes()
             ? config.ReceivedInitialStreamFlowControlWindowBytes()
             : config.GetInitialSessionFlowControlWindowToSend();
}

}  // namespace

struct ReliableQuicStream::PendingData {
  std::string data;
  size_t offset = 0;  // Of the first byte not yet written.
  scoped_refptr<ProxyAckNotifierDelegate> delegate;
};

ReliableQuicStream::ReliableQuicStream(QuicStreamId id, QuicSession* session)
    : sequencer_(this),
      id_(id),
      layer_(session->connection()->GetLayer()),
      session_(session),
      flow_controller_(session->connection(), id, InitialSendWindow(*session->config()),
                       session->config()->GetInitialStreamFlowControlWindowToSend(),
                       session->flow_controller()->auto_tune_receive_window()),
      connection_flow_controller_(session->flow_controller()) {
  SetFromConfig();
}

// The session outlives its streams.
ReliableQuicStream::~ReliableQuicStream() {
  session_->ReleaseHeldFrames(sequencer_.BytesHeld() + finished_charge_);
}

QuicByteCount ReliableQuicStream::FinishedStreamCost() const {
  // A node of the session's hash map: its link, then the id and the owning pointer.
  constexpr size_t kMapNode =
      sizeof(void*) + sizeof(std::pair<const QuicStreamId, std::unique_ptr<ReliableQuicStream>>);
  return held_cost::OfAllocation(ObjectSize()) + held_cost::OfAllocation(kMapNode);
}

QuicByteCount ReliableQuicStream::ChargeOfItsEnd(const JudgedFrames::Stream* judged) const {
  if (finished_on_the_wire_ || finished_charge_ > 0 || read_side_closed_ || !MayWriteItsEnd()) {
    return 0;
  }
  const bool touched = judged && judged->touched;
  const QuicStreamOffset end = touched ? judged->close_offset : sequencer_.close_offset();
  const QuicStreamOffset readable = touched ? judged->readable_end : sequencer_.readable_end();
  if (end == QuicStreamSequencer::kUnknownOffset || readable < end) return 0;
  return FinishedStreamCost();
}

void ReliableQuicStream::SetFromConfig() {
  if (session_->config()->HasClientSentConnectionOption(kFSTR, session_->perspective())) {
    always_fec_protect_ = true;
  }
}

QuicVersion ReliableQuicStream::version() const { return session_->connection()->version(); }

std::string ReliableQuicStream::LogPrefix(const char* operation) const {
  std::ostringstream prefix;
  prefix << operation << (session_->perspective() == IS_SERVER ? " [Server]" : " [Client]")
         << " connection_id = 0x" << std::hex << session_->connection_id() << " L" << std::dec
         << layer_ << " stream_id: 0x" << std::hex << id_ << " , ";
  return prefix.str();
}

// Receiving.

void ReliableQuicStream::OnStreamFrame(const QuicStreamFrame& frame) {
  if (read_side_closed_) {
    VLOG(1) << LogPrefix(__func__) << "Ignoring frame " << frame.stream_id;
    const QuicStreamOffset end = frame.offset + frame.data.size();
    GiveBackIgnoredBytes(end);
    // The data goes, but an end that meets what the stream has received is its final offset, so
    // that the stream's close waits for no other.
    if (frame.fin && end >= frame.offset &&
        end == flow_controller_.highest_received_byte_offset()) {
      fin_received_ = true;
    }
    return;
  }
  if (frame.stream_id != id_) {
    return session_->connection()->SendConnectionClose(QUIC_INTERNAL_ERROR);
  }
  const QuicStreamOffset end = frame.offset + frame.data.size();
  if (end < frame.offset) {
    return session_->connection()->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  }
  if (frame.fin) {
    fin_received_ = true;
    if (fin_sent_) session_->StreamDraining(id_);
  }
  stream_bytes_read_ += frame.data.size();
  if (!AcceptReceivedOffset(end)) return;
  sequencer_.OnStreamFrame(frame);
  ChargeACertainFinish(/*by_the_peer=*/true);
  MaybeNoteFinishedOnTheWire();
}

void ReliableQuicStream::OnStreamReset(const QuicRstStreamFrame& frame) {
  rst_received_ = true;
  if (!AcceptReceivedOffset(frame.byte_offset)) return;
  stream_error_ = frame.error_code;
  CloseWriteSide();
  CloseReadSide();
}

// The peer counted the bytes of an ignored frame against the session's window, and nobody will
// read them: the session gets them back at once, or the other streams would starve for good. A
// frame beyond the windows stays ignored, as the judgement of a packet takes it.
void ReliableQuicStream::GiveBackIgnoredBytes(QuicStreamOffset end) {
  if (IgnoredGrowth(ReceiveWindowsNow(), end) == 0) return;
  if (MaybeIncreaseHighestReceivedOffset(end)) CreditConnectionWithUnread();
}

QuicByteCount ReliableQuicStream::IgnoredGrowth(const ReceiveWindows& windows,
                                                QuicStreamOffset end) {
  QuicByteCount growth = 0;
  return FitsWindows(windows, end, &growth) ? growth : 0;
}

bool ReliableQuicStream::WakesWriter(QuicStreamOffset new_window) const {
  return flow_controller_.UnblocksSending(new_window);
}

bool ReliableQuicStream::FitsWindows(const ReceiveWindows& windows, QuicStreamOffset end,
                                     QuicByteCount* growth) {
  *growth = end > windows.highest ? end - windows.highest : 0;
  if (*growth == 0) return true;
  if (end > windows.window) return false;
  return !windows.uses_connection ||
         QuicFlowController::Raised(windows.connection_highest, *growth) <=
             windows.connection_window;
}

ReliableQuicStream::ReceiveWindows ReliableQuicStream::ReceiveWindowsNow() const {
  return {.highest = flow_controller_.highest_received_byte_offset(),
          .window = flow_controller_.receive_window_offset(),
          .uses_connection = uses_connection_window_,
          .connection_highest = connection_flow_controller_->highest_received_byte_offset(),
          .connection_window = connection_flow_controller_->receive_window_offset()};
}

bool ReliableQuicStream::AcceptReceivedOffset(QuicStreamOffset offset) {
  QuicByteCount growth = 0;
  const bool fits = FitsWindows(ReceiveWindowsNow(), offset, &growth);
  if (growth > 0) MaybeIncreaseHighestReceivedOffset(offset);
  if (fits) return true;
  // Each logs what it found.
  flow_controller_.FlowControlViolation();
  connection_flow_controller_->FlowControlViolation();
  session_->connection()->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  return false;
}

namespace {

// The frames of a stream as the packet's earlier frames would leave them: what is buffered, if the
// stream is live, and what they brought.
class EarlierFrames {
 public:
  using Range = QuicStreamSequencer::BufferedRange;

  EarlierFrames(const QuicStreamSequencer* live,
                const std::map<QuicStreamOffset, QuicStreamOffset>& ranges, uint64_t* steps)
      : live_(live), ranges_(ranges), steps_(steps) {}

  std::optional<Range> FirstEndingAfter(QuicStreamOffset offset) const {
    ++*steps_;
    const std::optional<Range> live = live_ ? live_->FirstEndingAfter(offset) : std::nullopt;
    const auto brought = ranges_.upper_bound(offset);
    if (brought == ranges_.end()) return live;
    if (live && live->end < brought->first) return live;
    return Range{.begin = brought->second, .end = brought->first};
  }

  // A run of what is buffered, or a frame that the packet brought, that begins at `offset`.
  std::optional<QuicStreamSequencer::Run> RunStartingAt(QuicStreamOffset offset) const {
    ++*steps_;
    if (live_) {
      if (const std::optional<QuicStreamSequencer::Run> run = live_->RunStartingAt(offset)) {
        return run;
      }
    }
    const auto brought = ranges_.upper_bound(offset);
    if (brought == ranges_.end() || brought->second != offset) return std::nullopt;
    return QuicStreamSequencer::Run{.end = brought->first,
                                    .held = QuicStreamSequencer::HeldSize(brought->first - offset)};
  }

  // Whether [offset, end) overlaps or repeats what the packet's earlier frames brought.
  bool MeetsBrought(QuicStreamOffset offset, QuicStreamOffset end) const {
    ++*steps_;
    const auto brought = ranges_.upper_bound(offset);
    return brought != ranges_.end() && (brought->second < end || brought->second == offset);
  }

 private:
  const QuicStreamSequencer* const live_;
  const std::map<QuicStreamOffset, QuicStreamOffset>& ranges_;
  uint64_t* const steps_;
};

}  // namespace

// What a stream has received, as its judge sees it.
struct ReliableQuicStream::ReceiveView {
  QuicStreamId id = 0;
  // Null for a stream that the packet opens.
  const QuicStreamSequencer* sequencer = nullptr;
  QuicStreamOffset highest = 0;
  QuicStreamOffset window = 0;
  bool has_final_offset = false;
  bool read_side_closed = false;
  bool uses_connection_window = true;
  SocketWait socket_wait = SocketWait::kNone;
  // What finishing on the wire charges, for a stream whose end was sent or kept, whose reader keeps
  // it and that was not charged yet.
  QuicByteCount finish_charge = 0;
  const QuicSession& session;
};

bool ReliableQuicStream::WouldAccept(const StreamArrival& arrival, JudgedFrames* earlier) const {
  const ReceiveView view{.id = id_,
                         .sequencer = &sequencer_,
                         .highest = flow_controller_.highest_received_byte_offset(),
                         .window = flow_controller_.receive_window_offset(),
                         .has_final_offset = HasFinalReceivedByteOffset(),
                         .read_side_closed = read_side_closed_,
                         .uses_connection_window = uses_connection_window_,
                         .socket_wait = socket_wait_,
                         .finish_charge = FinishIsUncharged() ? FinishedStreamCost() : 0,
                         .session = *session_};
  return Judge(view, arrival, earlier);
}

bool ReliableQuicStream::WouldANewStreamAccept(const QuicSession& session, QuicStreamId id,
                                               QuicStreamOffset window,
                                               const StreamArrival& arrival,
                                               JudgedFrames* earlier) {
  const ReceiveView view{
      .id = id, .window = window, .socket_wait = session.SocketWaitOf(id), .session = session};
  return Judge(view, arrival, earlier);
}

// Takes the steps of OnStreamFrame or OnStreamReset, then of the sequencer, in their order and by
// their rules, on what the packet's earlier frames left. Only the refusals named as the
// judgement's own go further than the handlers.
bool ReliableQuicStream::Judge(const ReceiveView& view, const StreamArrival& arrival,
                               JudgedFrames* earlier) {
  using Fit = QuicStreamSequencer::Fit;
  JudgedFrames::Stream& judged = earlier->Get(view.id);
  const bool first_of_stream = !judged.touched;
  if (!judged.touched) {
    judged.touched = true;
    judged.highest = view.highest;
    judged.has_final_offset = view.has_final_offset;
    if (view.sequencer) {
      judged.close_offset = view.sequencer->close_offset();
      judged.readable_end = view.sequencer->readable_end();
      judged.readable_end_before = judged.readable_end;
      judged.complete_before = NoteEnd(&judged, nullptr);
    }
  }
  // Its writer may have written the end and closed the stream.
  if (judged.writer_woken) return earlier->Refuse(JudgedRefusal::kAfterAWokenWriter);
  const QuicFlowController& connection = *view.session.flow_controller();
  const ReceiveWindows windows{
      .highest = judged.highest,
      .window = view.window,
      .uses_connection = view.uses_connection_window,
      .connection_highest = QuicFlowController::Raised(connection.highest_received_byte_offset(),
                                                       earlier->connection_bytes),
      .connection_window = connection.receive_window_offset()};
  const QuicStreamOffset end = arrival.end();
  if (view.read_side_closed && !arrival.reset) {
    // Ignored, and given back to the connection's window, which counts them received.
    const QuicByteCount growth = IgnoredGrowth(windows, end);
    judged.highest += growth;
    if (view.uses_connection_window) earlier->connection_bytes += growth;
    return true;
  }
  // Ignored too, if the reader has closed its side; otherwise as any frame.
  if (judged.ended && !arrival.reset) return earlier->Refuse(JudgedRefusal::kAfterItsEnd);
  // A wrapped end lies beyond any final offset, too.
  if (end < arrival.offset) {
    return earlier->Refuse(judged.has_final_offset ? JudgedRefusal::kPastFinalOffset
                                                   : JudgedRefusal::kByItsHandler);
  }
  if (judged.has_final_offset && end > judged.highest) {
    return earlier->Refuse(JudgedRefusal::kPastFinalOffset);
  }
  if (judged.has_final_offset && arrival.fin && end != judged.highest) {
    return earlier->Refuse(JudgedRefusal::kSecondFinalOffset);
  }
  if (arrival.fin && end < judged.highest) return earlier->Refuse(JudgedRefusal::kEndBelowHighest);

  QuicByteCount growth = 0;
  if (!FitsWindows(windows, end, &growth)) {
    return earlier->Refuse(earlier->frames_that_may_credit > 0 ? JudgedRefusal::kCreditWithinPacket
                                                               : JudgedRefusal::kByItsHandler);
  }
  judged.highest += growth;
  if (view.uses_connection_window) earlier->connection_bytes += growth;
  if (arrival.fin) judged.has_final_offset = true;
  const EarlierFrames frames(view.sequencer, judged.ranges, &earlier->steps);
  // A reset closes both sides, and with them the stream, which credits the connection with all
  // that the stream received.
  if (arrival.reset) {
    judged.closed = true;
    return true;
  }

  if (frames.MeetsBrought(arrival.offset, end)) {
    return earlier->Refuse(JudgedRefusal::kMeetsEarlierFrame);
  }
  const QuicStreamOffset consumed = view.sequencer ? view.sequencer->num_bytes_consumed() : 0;
  const Fit fit =
      QuicStreamSequencer::FitOf(frames, consumed, arrival.offset, arrival.length, arrival.fin);
  // A copy of a frame that was sent again is dropped, whether read or not.
  if (fit == Fit::kDuplicate) return true;
  // What the packet joined to the readable data may have been read by now, when a frame that
  // overlaps it is dropped as old, or not, when it closes.
  const bool meets_joined = arrival.offset < judged.readable_end &&
                            (arrival.length == 0 ? arrival.offset >= judged.readable_end_before
                                                 : end > judged.readable_end_before);
  if (meets_joined) return earlier->Refuse(JudgedRefusal::kMeetsEarlierFrame);
  if (fit != Fit::kNew) return earlier->Refuse(JudgedRefusal::kByItsHandler);
  if (arrival.fin) {
    if (QuicStreamSequencer::ConflictsWithFinalOffset(judged.close_offset, end)) {
      return earlier->Refuse(JudgedRefusal::kSecondFinalOffset);
    }
    judged.close_offset = end;
  }
  if (arrival.length == 0) return JudgeEnd(view, &judged, earlier);

  // Buffered, and held until it is read: a read within the packet may have made room. A frame that
  // joins the buffer before it is charged less than one in a buffer of its own; the judge knows by
  // how much only where the packet can have changed that buffer neither by a frame that it brought
  // nor by a read that its earlier frames on the stream let happen.
  const QuicByteCount alone = QuicStreamSequencer::HeldSize(arrival.length);
  const QuicByteCount charge =
      view.sequencer ? view.sequencer->ChargeOf(arrival.offset, arrival.length) : alone;
  const bool after_brought = judged.ranges.contains(arrival.offset);
  const bool known = !after_brought && (first_of_stream || charge == alone);
  const QuicByteCount held = known ? charge : alone;
  // Where the packet's earlier frames made bytes readable, its reader may have read them, and a
  // frame behind them may be read at once too: the judgement does not count on it.
  const bool read_at_once = ReadAtOnce(view.session, view.id, arrival.offset, consumed);
  if (const HeldFrameRoom room =
          view.session.RoomForFrame(held, earlier->bytes_held, view.socket_wait, read_at_once);
      room != HeldFrameRoom::kRoom) {
    if (earlier->frames_that_may_credit > 0) {
      return earlier->Refuse(JudgedRefusal::kCreditWithinPacket);
    }
    if (!known) return earlier->Refuse(JudgedRefusal::kMeetsEarlierFrame);
    if (ResetPastTheProcessTotal(room, view.id)) {
      return earlier->Refuse(JudgedRefusal::kPastHeldTotal);
    }
    return earlier->Refuse(view.socket_wait != SocketWait::kNone ? JudgedRefusal::kWaitsForSocket
                                                                 : JudgedRefusal::kByItsHandler);
  }
  earlier->bytes_held += held;
  judged.ranges.emplace(end, arrival.offset);
  if (arrival.offset > judged.readable_end) return true;
  // Readable at once, with the runs that it joins: a reader may take it and credit a window.
  const QuicStreamSequencer::Joined joined =
      QuicStreamSequencer::Join(frames, end, &earlier->steps);
  judged.readable_end = joined.readable_end;
  return JudgeEnd(view, &judged, earlier);
}

bool ReliableQuicStream::JudgeEnd(const ReceiveView& view, JudgedFrames::Stream* judged,
                                  JudgedFrames* earlier) {
  const bool ended = judged->ended;
  NoteEnd(judged, earlier);
  // Readable to its end, with ours sent, the stream finishes on the wire and is charged.
  if (ended || !judged->ended || view.finish_charge == 0) return true;
  // Charged as its handler charges it: with the room that a stream waiting for a socket leaves.
  if (const HeldFrameRoom room =
          view.session.RoomForFrame(view.finish_charge, earlier->bytes_held, view.socket_wait);
      room != HeldFrameRoom::kRoom) {
    if (earlier->frames_that_may_credit > 0) {
      return earlier->Refuse(JudgedRefusal::kCreditWithinPacket);
    }
    if (ResetPastTheProcessTotal(room, view.id)) {
      return earlier->Refuse(JudgedRefusal::kPastHeldTotal);
    }
    // A reader that reads the end at once closes its side, and nothing is charged.
    return earlier->Refuse(view.socket_wait != SocketWait::kNone
                               ? JudgedRefusal::kWaitsForSocket
                               : JudgedRefusal::kEndMayPassHeldBound);
  }
  earlier->bytes_held += view.finish_charge;
  return true;
}

bool ReliableQuicStream::NoteEnd(JudgedFrames::Stream* judged, JudgedFrames* earlier) {
  const bool complete = judged->close_offset != QuicStreamSequencer::kUnknownOffset &&
                        judged->readable_end >= judged->close_offset;
  if (complete && !judged->complete_before && !judged->ended) {
    judged->ended = true;
    // Its reader may read the end and close the stream, whose end is then known.
    if (earlier) ++earlier->possible_closes;
  }
  return complete;
}

bool ReliableQuicStream::MaybeIncreaseHighestReceivedOffset(QuicStreamOffset new_offset) {
  const QuicStreamOffset old_offset = flow_controller_.highest_received_byte_offset();
  if (!flow_controller_.UpdateHighestReceivedOffset(new_offset)) return false;
  if (uses_connection_window_) {
    connection_flow_controller_->IncreaseHighestReceivedOffset(new_offset - old_offset);
  }
  return true;
}

void ReliableQuicStream::AddBytesConsumed(QuicByteCount bytes, bool credited_early) {
  if (!read_side_closed_) flow_controller_.AddBytesConsumed(bytes);
  if (!credited_early) CreditConnection(bytes);
}

bool ReliableQuicStream::TakeEarlyCredit(QuicByteCount held) {
  // A closed stream has given back all it took, and frames that it buffers after take nothing.
  return connection_flow_controller_->EnabledFetchAhead() && uses_connection_window_ &&
         !read_side_closed_ && session_->TakeEarlyCredit(held);
}

bool ReliableQuicStream::HoldFrameAt(QuicStreamOffset offset, QuicByteCount held) {
  return HoldFrame(held, ReadAtOnce(*session_, id_, offset, sequencer_.num_bytes_consumed()));
}

bool ReliableQuicStream::ReadAtOnce(const QuicSession& session, QuicStreamId id,
                                    QuicStreamOffset offset, QuicStreamOffset consumed) {
  return offset == consumed && session.ReadsOnArrival(id);
}

bool ReliableQuicStream::HoldFrame(QuicByteCount held, bool read_at_once) {
  const HeldFrameRoom room = session_->RoomForFrame(held, 0, socket_wait_, read_at_once);
  if (room == HeldFrameRoom::kRoom) {
    session_->HoldFrames(held);
    return true;
  }
  const bool past_total = ResetPastTheProcessTotal(room, id_);
  LOG_IF(WARNING, WITHIN_LOG_RATE())
      << LogPrefix(__func__) << "buffered frames would hold "
      << session_->bytes_held_by_frames() + held << " bytes, limit " << session_->HeldFramesLimit()
      << (past_total ? ", past the process's total: reset the stream"
          : room == HeldFrameRoom::kPastProcessTotal
              ? ", past the process's total on a stream opened once"
              : (waits_for_socket() ? ", reset the waiting stream" : ""));
  if (waits_for_socket() || past_total) {
    Reset(QUIC_STREAM_CANCELLED);
    // Nothing will read what it holds: it goes with the stream, and the other streams go on.
    if (read_side_closed_) {
      session_->ReleaseHeldFrames(sequencer_.DropBufferedFrames());
      return false;
    }
  }
  CloseConnectionWithDetails(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA,
                             "Buffered stream frames hold too much.");
  return false;
}

void ReliableQuicStream::ReleaseHeldFrame(QuicByteCount held) { session_->ReleaseHeldFrames(held); }

bool ReliableQuicStream::ResetPastTheProcessTotal(HeldFrameRoom room, QuicStreamId id) {
  // Only an application stream: the handshake's stream and the fixed channels are opened once, by
  // number, and a connection that lost one would stay up without it. Past the total their frame
  // closes the connection, as past its own bound, and the peer may connect again.
  return room == HeldFrameRoom::kPastProcessTotal && id >= QuicSession::kFirstApplicationStreamId;
}

void ReliableQuicStream::AddConnectionBytesConsumed(QuicByteCount bytes) {
  CreditConnection(bytes);
}

void ReliableQuicStream::ReleaseEarlyCredit(QuicByteCount held) {
  session_->ReleaseEarlyCredit(held);
}

void ReliableQuicStream::CreditConnectionWithUnread() {
  CreditConnection(flow_controller_.highest_received_byte_offset() - connection_bytes_credited_);
}

void ReliableQuicStream::CreditConnection(QuicByteCount bytes) {
  if (!uses_connection_window_) return;
  const QuicByteCount owed =
      flow_controller_.highest_received_byte_offset() - connection_bytes_credited_;
  bytes = std::min(bytes, owed);
  connection_bytes_credited_ += bytes;
  connection_flow_controller_->AddBytesConsumed(bytes);
}

// Sending.

void ReliableQuicStream::WriteOrBufferData(base::StringPiece data, bool fin,
                                           QuicAckNotifier::DelegateInterface* delegate) {
  if (data.empty() && !fin) {
    LOG(ERROR) << LogPrefix(__func__) << "data.empty() && !fin";
    return;
  }
  if (fin_buffered_) {
    LOG(ERROR) << LogPrefix(__func__) << "Fin already buffered";
    return;
  }
  if (write_side_closed_) {
    LOG(ERROR) << LogPrefix(__func__) << "Attempt to write when the write side is closed";
    return;
  }
  scoped_refptr<ProxyAckNotifierDelegate> proxy;
  if (delegate) proxy = base::MakeRefCounted<ProxyAckNotifierDelegate>(delegate);
  fin_buffered_ = fin;
  if (fin) ChargeACertainFinish(/*by_the_peer=*/false);

  QuicConsumedData consumed;
  if (queued_data_.empty()) {
    const iovec iov = AsIovec(data);
    consumed = WritevData(&iov, 1, fin, proxy.get());
  }
  const bool complete = consumed.bytes_consumed == data.size() && consumed.fin_consumed == fin;
  if (!complete)
    queued_data_.push_back({data.substr(consumed.bytes_consumed).as_string(), 0, proxy});
  if (proxy && (consumed.bytes_consumed > 0 || consumed.fin_consumed)) proxy->WroteData(complete);
}

void ReliableQuicStream::OnCanWrite() {
  // A write that closed the connection has closed this side too; what is left goes nowhere.
  while (!queued_data_.empty() && !write_side_closed_) {
    PendingData& pending = queued_data_.front();
    const bool fin = fin_buffered_ && queued_data_.size() == 1;
    if (pending.offset > 0 && pending.offset >= pending.data.size()) {
      LOG(ERROR) << LogPrefix(__func__)
                 << "Pending offset is beyond available data. offset: " << pending.offset
                 << " vs: " << pending.data.size();
      return;
    }
    const iovec iov = AsIovec(std::string_view(pending.data).substr(pending.offset));
    const QuicConsumedData consumed = WritevData(&iov, 1, fin, pending.delegate.get());
    const bool complete = consumed.bytes_consumed == iov.iov_len && consumed.fin_consumed == fin;
    if (pending.delegate && (complete || consumed.bytes_consumed > 0)) {
      pending.delegate->WroteData(complete);
    }
    if (!complete) {
      pending.offset += consumed.bytes_consumed;
      return;
    }
    queued_data_.pop_front();
  }
}

QuicConsumedData ReliableQuicStream::WritevData(const iovec* iov, int iov_count, bool fin,
                                                QuicAckNotifier::DelegateInterface* delegate) {
  if (write_side_closed_) {
    LOG(ERROR) << LogPrefix(__func__)
               << "Attempt to write when the write side is closed, stream_id: " << id_;
    session_->SetError(QUIC_WRITE_CLOSED_STREAM);
    return {};
  }
  size_t length = TotalIovecLength(iov, iov_count);
  // A bare FIN takes no room in any window.
  const bool bare_fin = fin && length == 0;
  const QuicByteCount window = GetCanWriteBufferSize();
  if (window == 0 && !bare_fin) {
    MaybeSendBlocked();
    VLOG(1) << LogPrefix(__func__) << "ReliableQuicStream write blocked, stream_window="
            << flow_controller_.SendWindowSize()
            << ", connection_window=" << connection_flow_controller_->SendWindowSize();
    return {};
  }
  if (length > window) {
    length = window;
    fin = false;
  }

  const QuicConsumedData consumed =
      session_->WritevData(id_, {iov, iov_count, length}, stream_bytes_written_, fin,
                           GetFecProtection(), delegate, carry_datagram_);
  stream_bytes_written_ += consumed.bytes_consumed;
  AddBytesSent(consumed.bytes_consumed);
  // A failed write has closed the connection, and this stream with it.
  if (write_side_closed_) return consumed;

  const bool took_all_bytes = consumed.bytes_consumed == length;
  if (took_all_bytes && !bare_fin) MaybeSendBlocked();
  if (!took_all_bytes || (fin && !consumed.fin_consumed)) {
    MarkWriteBlocked();
  } else if (fin) {
    OnFinSent();
  }
  return consumed;
}

void ReliableQuicStream::OnFinSent() {
  fin_sent_ = true;
  MaybeNoteFinishedOnTheWire();
  // Sending a BLOCKED frame just before may have failed and closed the stream.
  if (fin_received_ && !write_side_closed_) session_->StreamDraining(id_);
  CloseWriteSide();
}

// The opening end counts a stream closed once its own end is sent and ours has arrived in full, or
// on a reset, which closes the stream here at once. A stream that its reader has closed meanwhile
// is counted by its close.
// A stream whose reader keeps it was charged as its finish became certain; one that had no room
// then stays among the open streams, which bound it, rather than being charged here, where a window
// or an ack that the peer sent lets its end go and nothing judged that charge.
void ReliableQuicStream::MaybeNoteFinishedOnTheWire() {
  if (finished_on_the_wire_ || !fin_sent_ || !fin_received_) return;
  if (read_side_closed_ && write_side_closed_) return;
  if (!ReadableToItsEnd()) return;
  if (!read_side_closed_ && finished_charge_ == 0) return;
  finished_on_the_wire_ = session_->OnStreamFinishedOnTheWire(id_);
  // A stream whose reader is done closes with its writer's end, and needs no charge.
  if (!finished_on_the_wire_ || read_side_closed_) {
    session_->ReleaseHeldFrames(std::exchange(finished_charge_, 0));
  }
}

bool ReliableQuicStream::FinishIsUncharged() const {
  return (fin_sent_ || MayWriteItsEnd()) && !finished_on_the_wire_ && finished_charge_ == 0 &&
         !read_side_closed_;
}

bool ReliableQuicStream::ReadableToItsEnd() const {
  const QuicStreamOffset end = sequencer_.close_offset();
  return end != QuicStreamSequencer::kUnknownOffset && sequencer_.readable_end() >= end;
}

// Finishing on the wire is certain once the peer's end has arrived in full and ours is sent or kept
// to be sent, with the reader still keeping the stream. The peer's frame that makes it so is
// refused past the bound as any frame is (and judged so); our own end kept with no room charges
// nothing, and the stream then stays among the open ones.
void ReliableQuicStream::ChargeACertainFinish(bool by_the_peer) {
  if (!FinishIsUncharged() || !fin_received_ || !ReadableToItsEnd()) return;
  const QuicByteCount cost = FinishedStreamCost();
  if (by_the_peer) {
    if (HoldFrame(cost)) finished_charge_ = cost;
    return;
  }
  if (!session_->MayHoldFrame(cost)) return;
  session_->HoldFrames(cost);
  finished_charge_ = cost;
}

QuicByteCount ReliableQuicStream::GetCanWriteBufferSize() const {
  const QuicByteCount window = flow_controller_.SendWindowSize();
  if (!uses_connection_window_) return window;
  return std::min(window, connection_flow_controller_->SendWindowSize());
}

void ReliableQuicStream::AddBytesSent(QuicByteCount bytes) {
  flow_controller_.AddBytesSent(bytes);
  if (uses_connection_window_) connection_flow_controller_->AddBytesSent(bytes);
}

void ReliableQuicStream::MaybeSendBlocked() {
  flow_controller_.MaybeSendBlocked();
  if (!uses_connection_window_) return;
  connection_flow_controller_->MaybeSendBlocked();
  // The connection's window update names no stream, so this one must be on the session's list.
  if (connection_flow_controller_->IsBlocked() && !flow_controller_.IsBlocked()) MarkWriteBlocked();
}

void ReliableQuicStream::MarkWriteBlocked() {
  session_->MarkConnectionLevelWriteBlocked(id_, EffectivePriority());
}

void ReliableQuicStream::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  UpdateSendWindowOffset(frame.byte_offset);
}

void ReliableQuicStream::UpdateSendWindowOffset(QuicStreamOffset new_window) {
  if (flow_controller_.UpdateSendWindowOffset(new_window)) OnCanWrite();
}

// Closing.

void ReliableQuicStream::CloseReadSide() {
  if (read_side_closed_) return;
  VLOG(1) << LogPrefix(__func__) << "Done reading from stream";
  read_side_closed_ = true;
  CloseIfBothSidesClosed();
}

void ReliableQuicStream::CloseWriteSide() {
  if (write_side_closed_) return;
  VLOG(1) << LogPrefix(__func__) << "Done writing to stream";
  write_side_closed_ = true;
  CloseIfBothSidesClosed();
}

void ReliableQuicStream::CloseIfBothSidesClosed() {
  if (!read_side_closed_ || !write_side_closed_) return;
  VLOG(1) << LogPrefix(__func__) << "Closing stream";
  session_->CloseStream(id_);
}

void ReliableQuicStream::OnFinRead() {
  CHECK(sequencer_.IsClosed());
  fin_received_ = true;
  CloseReadSide();
}

void ReliableQuicStream::Reset(QuicRstStreamErrorCode error) {
  stream_error_ = error;
  // First: sending closes the stream, whose close would send a second reset, as an
  // acknowledgement, and the peer would take that for the cause.
  rst_sent_ = true;
  session_->SendRstStream(id_, error, stream_bytes_written_);
}

void ReliableQuicStream::CloseConnection(QuicErrorCode error) {
  session_->connection()->SendConnectionClose(error);
}

void ReliableQuicStream::CloseConnectionWithDetails(QuicErrorCode error,
                                                    const std::string& details) {
  session_->connection()->SendConnectionCloseWithDetails(error, details);
}

void ReliableQuicStream::OnConnectionClosed(QuicErrorCode error, bool /*from_peer*/) {
  if (read_side_closed_ && write_side_closed_) return;
  if (error != QUIC_NO_ERROR) {
    stream_error_ = QUIC_STREAM_CONNECTION_ERROR;
    connection_error_ = error;
  }
  CloseWriteSide();
  CloseReadSide();
}

void ReliableQuicStream::OnClose() {
  CloseReadSide();
  CloseWriteSide();
  // The peer needs our final offset for its connection window.
  if (!fin_sent_ && !rst_sent_) {
    VLOG(1) << LogPrefix(__func__) << "Sending RST_STREAM";
    session_->SendRstStream(id_, QUIC_RST_ACKNOWLEDGEMENT, stream_bytes_written_);
    rst_sent_ = true;
  }
  // Unread bytes, and those that never arrived, would otherwise shrink that window for good.
  CreditConnection(flow_controller_.highest_received_byte_offset());
  // Nothing reads past the gap any more, and the stream is soon freed.
  ReleaseEarlyCredit(sequencer_.ReleaseEarlyCredit());
  // Closed, it no longer waits for its reader.
  session_->ReleaseHeldFrames(std::exchange(finished_charge_, 0));
}

}  // namespace net
