/*
 * Keeps the flow control accounts of both directions as absolute byte offsets, so that a window is
 * the gap between a limit and a count. On the receiving side, consumed bytes lead to
 * MaybeSendWindowUpdate, which compares the window left with half of what OfferedWindow allows,
 * may have MaybeGrowReceiveWindow double the size, and announces a higher limit. On the sending
 * side, bytes_sent_ climbs towards send_window_offset_, which the peer's updates raise. Passing
 * our own send limit closes the connection here, while a peer's excess is only reported to the
 * caller.
 */
#include "net/quic/session/quic_flow_controller.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/congestion_control/rtt_stats.h"
#include "net/quic/connection/packet_history_log.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"

namespace net {

// Nothing is consumed yet, so the size of the first window and the offset where it ends are the
// same number, and the receive fields all start from it.
QuicFlowController::QuicFlowController(QuicConnection* connection, QuicStreamId id,
                                       QuicStreamOffset send_window_offset,
                                       QuicStreamOffset receive_window_offset,
                                       bool auto_tune_receive_window)
    : connection_(connection),
      id_(id),
      auto_tune_receive_window_(auto_tune_receive_window),
      send_window_offset_(send_window_offset),
      receive_window_offset_(receive_window_offset),
      receive_window_size_(receive_window_offset),
      receive_window_size_limit_(id == kConnectionLevelId ? kSessionReceiveWindowLimit
                                                          : kStreamReceiveWindowLimit),
      first_receive_window_size_(receive_window_offset),
      largest_window_offered_(receive_window_offset) {
  VLOG(1) << Side() << "connection_id: 0x" << std::hex << connection_->connection_id() << std::dec
          << " , L" << connection_->GetLayer() << " , Created flow controller for stream " << id_
          << " , setting initial receive window offset to: " << receive_window_offset_
          << " , max receive window to: " << receive_window_size_
          << " , max receive window limit to: " << receive_window_size_limit_
          << " , setting send window offset to: " << send_window_offset_;
}

const char* QuicFlowController::Side() const {
  return connection_->perspective() == IS_SERVER ? "Server: " : "Client: ";
}

bool QuicFlowController::UpdateHighestReceivedOffset(QuicStreamOffset offset) {
  // Reordered or repeated data below the mark changes nothing, so callers can tell from the result
  // whether there are new bytes to account for.
  if (offset <= highest_received_byte_offset_) return false;
  VLOG(1) << Side() << "Stream " << id_
          << " highest byte offset increased from: " << highest_received_byte_offset_ << " to "
          << offset;
  highest_received_byte_offset_ = offset;
  return true;
}

bool QuicFlowController::IncreaseHighestReceivedOffset(QuicByteCount increment) {
  return UpdateHighestReceivedOffset(Raised(highest_received_byte_offset_, increment));
}

bool QuicFlowController::FlowControlViolation() const {
  // The window's end is exclusive: with an offset of 65536 the peer may send bytes 0 to 65535, and
  // a highest offset of exactly 65536 is still allowed.
  if (highest_received_byte_offset_ <= receive_window_offset_) return false;
  LOG(ERROR) << Side() << "Flow control violation on stream " << id_
             << ", receive window offset: " << receive_window_offset_
             << ", highest received byte offset: " << highest_received_byte_offset_;
  return true;
}

void QuicFlowController::AddBytesConsumed(QuicByteCount bytes) {
  bytes_consumed_ += bytes;
  VLOG(1) << Side() << "Stream " << id_ << " consumed: " << bytes_consumed_;
  // Streams settle their accounts when the connection closes, with nobody left to tell.
  if (connection_->connected()) MaybeSendWindowUpdate();
}

QuicByteCount QuicFlowController::WithholdConsumed(QuicByteCount bytes) {
  const QuicByteCount withheld = std::min(bytes, bytes_consumed_);
  // Lowering the consumed count delays the next update, while the limit already announced stays.
  // With an offset of 100 and 80 consumed, withholding 30 turns 20 available bytes into 50.
  bytes_consumed_ -= withheld;
  withheld_ += withheld;
  return withheld;
}

void QuicFlowController::GiveBackWithheld(QuicByteCount bytes) {
  // Lowered first because OfferedWindow, reached through AddBytesConsumed, has no floor while
  // anything is withheld. The full count is then consumed, so a caller must hand back no more than
  // WithholdConsumed took.
  withheld_ -= std::min(bytes, withheld_);
  AddBytesConsumed(bytes);
}

// With a size of 1000, a first window of 200, a `least` of 150 and a ceiling of 40, this offers
// 150, or 40 while bytes are withheld.
QuicByteCount QuicFlowController::OfferedWindow() const {
  if (!ceiling_) return receive_window_size_;
  const QuicByteCount least =
      withheld_ > 0 ? 0 : std::min(first_receive_window_size_, least_past_ceiling_);
  return std::min(receive_window_size_, std::max(ceiling_(), least));
}

void QuicFlowController::Reconsider() {
  // Cleared before the check, so that a window still held can run the callback again.
  waiting_for_ceiling_ = false;
  if (connection_->connected()) MaybeSendWindowUpdate();
}

void QuicFlowController::HeldByCeiling() {
  // The flag is set before the callback runs, so the callback runs once until Reconsider clears
  // it, and a Reconsider made from inside it is not overwritten.
  if (!held_by_ceiling_ || std::exchange(waiting_for_ceiling_, true)) return;
  held_by_ceiling_();
}

void QuicFlowController::MaybeSendWindowUpdate() {
  // Consumption may have passed the announced limit; the minimum makes that 0 available instead of
  // wrapping.
  const QuicByteCount available =
      receive_window_offset_ - std::min(bytes_consumed_, receive_window_offset_);
  // With 64000 offered and announced, 32000 consumed leaves 32000, which is not below the
  // threshold. One byte more leaves 31999, and without growth the limit moves to 96001.
  const QuicByteCount threshold = OfferedWindow() / 2;
  // An offer of 0 or 1 halves to a threshold of 0, and no available window is below that, so a
  // held window ends in this branch.
  if (available >= threshold) {
    // Offered nothing, the peer is left no window that its frames would make us reconsider.
    if (threshold == 0) HeldByCeiling();
    VLOG_IF(1, IsPacketHistoryLogEnabled())
        << Side() << connection_->connection_id() << " L" << connection_->GetLayer()
        << " Not sending WindowUpdate for stream " << id_ << ", available window: " << available
        << ">= threshold: " << threshold << " receive_window_offset_=" << receive_window_offset_
        << " bytes_consumed_=" << bytes_consumed_;
    return;
  }
  // Runs before the offset is computed, so that this update already announces the grown window.
  MaybeGrowReceiveWindow();
  // A window is never taken back, and withheld bytes may leave the consumed ones behind it.
  const QuicStreamOffset offset = bytes_consumed_ + OfferedWindow();
  if (offset <= receive_window_offset_) return;
  receive_window_offset_ = offset;
  largest_window_offered_ = std::max(largest_window_offered_, offset - bytes_consumed_);
  VLOG_IF(1, IsPacketHistoryLogEnabled())
      << Side() << "Sending WindowUpdate frame for stream on " << connection_->connection_id()
      << " " << id_ << ", consumed bytes: " << bytes_consumed_
      << ", available window: " << available << ", and threshold: " << threshold
      << ", and receive window size: " << receive_window_size_
      << ". New receive window offset is: " << receive_window_offset_;
  connection_->SendWindowUpdate(id_, receive_window_offset_);
}

void QuicFlowController::MaybeGrowReceiveWindow() {
  const QuicTime now = connection_->clock()->ApproximateNow();
  // Stamped ahead of the returns below, so that the next call measures from this one even when
  // tuning is off or the RTT is unknown.
  const QuicTime previous = std::exchange(previous_window_update_time_, now);
  if (!previous.IsInitialized()) {
    VLOG(1) << Side() << "first window update for stream " << id_;
    return;
  }
  if (!auto_tune_receive_window_) return;
  // Credit that nothing has read says nothing of how fast the reader is.
  if (unread_credit_ && *unread_credit_ > receive_window_size_ / 4) return;
  const QuicTime::Delta rtt = connection_->sent_packet_manager().GetRttStats()->smoothed_rtt();
  if (rtt.IsZero()) {
    VLOG(1) << Side() << "rtt zero for stream " << id_;
    return;
  }
  const QuicTime::Delta since_last = now - previous;
  const QuicTime::Delta two_rtt = rtt.Multiply(2);
  VLOG(1) << connection_->connection_id() << '\t' << connection_->GetLayer() << '\t'
          << since_last.ToMicroseconds() << '\t' << two_rtt.ToMicroseconds() << '\t'
          << (since_last < two_rtt) << '\t' << connection_->work_mode();
  // With an RTT of 50 ms, an update 80 ms after the last one grows the window, and one after 100
  // ms does not.
  if (since_last >= two_rtt) return;

  const QuicByteCount grown = std::min(receive_window_size_ * 2, receive_window_size_limit_);
  // Under a limit of 16 MiB, a window of 10 MiB grows to 16, not 20. A limit set below the current
  // size stops growth but does not shrink the window.
  if (grown <= receive_window_size_) {
    VLOG(1) << Side() << " FlowControl Max window at limit for stream " << id_ << " after "
            << since_last.ToMicroseconds() << " us, and RTT is " << rtt.ToMicroseconds()
            << "us. Limit size: " << receive_window_size_;
    return;
  }
  receive_window_size_ = grown;
  VLOG(1) << Side() << " FlowControl Connection Id = " << connection_->connection_id() << " L"
          << connection_->GetLayer() << " New max window increase for stream " << id_ << " after "
          << since_last.ToMicroseconds() << " us, and RTT is " << rtt.ToMicroseconds()
          << "us. max wndw: " << receive_window_size_;
}

void QuicFlowController::UpdateReceiveWindowSize(QuicByteCount size) {
  VLOG(1) << Side() << "UpdateReceiveWindowSize for stream " << id_ << ": " << size;
  // Until an update moves the offset, size and offset are equal, and that equality is the test for
  // whether the first window may still be replaced.
  if (receive_window_size_ != receive_window_offset_) {
    LOG(ERROR) << "receive_window_size_:" << receive_window_size_
               << " != receive_window_offset:" << receive_window_offset_;
    return;
  }
  // All four change together: the equality lets a later call replace the window again, and the
  // floor and the largest offer must describe the window now in force.
  receive_window_size_ = size;
  receive_window_offset_ = size;
  first_receive_window_size_ = size;
  largest_window_offered_ = size;
}

void QuicFlowController::AddBytesSent(QuicByteCount bytes) {
  if (bytes > SendWindowSize()) {
    LOG(ERROR) << Side() << "Stream " << id_ << " Trying to send an extra " << bytes
               << " bytes, when bytes_sent = " << bytes_sent_
               << ", and send_window_offset_ = " << send_window_offset_;
    // With 90 sent and a limit of 100, a report of 20 leaves the count at 100. It never passes the
    // limit, so the controller simply reads as blocked.
    bytes_sent_ = send_window_offset_;
    connection_->SendConnectionClose(QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA);
    return;
  }
  bytes_sent_ += bytes;
  VLOG(1) << Side() << "Stream " << id_ << " sent: " << bytes_sent_;
}

void QuicFlowController::MaybeSendBlocked() {
  if (!IsBlocked() || last_blocked_send_window_offset_ >= send_window_offset_) return;
  VLOG(1) << Side() << connection_->work_mode() << " Stream " << id_
          << " is flow control blocked. Send window: " << SendWindowSize()
          << ", bytes sent: " << bytes_sent_ << ", send limit: " << send_window_offset_;
  // Remembered so that repeated calls at the same limit stay silent; a raised limit that fills up
  // again is reported anew.
  last_blocked_send_window_offset_ = send_window_offset_;
  connection_->SendBlocked(id_);
}

// As the sent count never passes the limit, any higher offset gives a blocked sender room. It
// changes nothing, so the session can also ask it while judging a frame it has not applied.
bool QuicFlowController::UnblocksSending(QuicStreamOffset offset) const {
  return offset > send_window_offset_ && IsBlocked();
}

bool QuicFlowController::UpdateSendWindowOffset(QuicStreamOffset offset) {
  if (offset <= send_window_offset_) return false;
  VLOG(1) << Side() << connection_->work_mode() << " UpdateSendWindowOffset for stream " << id_
          << " with new offset " << offset << " current offset: " << send_window_offset_
          << " bytes_sent: " << bytes_sent_;
  // Asked before the offset is stored, because the check compares with the old limit; afterwards
  // it would always be false.
  const bool unblocks = UnblocksSending(offset);
  send_window_offset_ = offset;
  return unblocks;
}

}  // namespace net
