#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

#include "net/quic/quic_protocol.h"
#include "net/quic/quic_time.h"

namespace net {

class QuicConnection;

// The send and receive windows of one stream or of the whole connection. Owned by that stream or
// by the session, on the connection's thread.
class QuicFlowController {
 public:
  static constexpr QuicByteCount kStreamReceiveWindowLimit = 16 * 1024 * 1024;
  static constexpr QuicByteCount kSessionReceiveWindowLimit = 24 * 1024 * 1024;

  QuicFlowController(QuicConnection* connection, QuicStreamId id,
                     QuicStreamOffset send_window_offset, QuicStreamOffset receive_window_offset,
                     bool auto_tune_receive_window);
  QuicFlowController(const QuicFlowController&) = delete;
  QuicFlowController& operator=(const QuicFlowController&) = delete;

  // Both return whether the highest received offset grew. The second saturates, so that a hostile
  // increment ends as a violation instead of wrapping.
  bool UpdateHighestReceivedOffset(QuicStreamOffset offset);
  bool IncreaseHighestReceivedOffset(QuicByteCount increment);
  // `highest` raised by `increment`, saturating as IncreaseHighestReceivedOffset does.
  static QuicStreamOffset Raised(QuicStreamOffset highest, QuicByteCount increment) {
    return highest + std::min(increment, std::numeric_limits<QuicStreamOffset>::max() - highest);
  }
  // True when the peer sent beyond the window; the caller closes the connection.
  bool FlowControlViolation() const;
  // Sends a WINDOW_UPDATE once less than half of the window is left.
  void AddBytesConsumed(QuicByteCount bytes);
  // For bytes that were consumed out of a stream that closed and that its reader still keeps unread
  // past its own limits: the window leaves them out again until GiveBackWithheld returns them, as
  // the application reads them. Returns what it took, at most what was consumed.
  QuicByteCount WithholdConsumed(QuicByteCount bytes);
  void GiveBackWithheld(QuicByteCount bytes);
  QuicByteCount withheld() const { return withheld_; }
  // What the reader can hold of what the window offers, as the most that the window may offer
  // beyond what the peer has sent. While the reader keeps withheld bytes the window offers no more
  // than that, nothing once it is spent; otherwise at least the first window, so that a peer that
  // holds nothing unread is never left without a window that no read of its own would reopen.
  // `held` runs once the ceiling leaves the window nothing to offer, after which no read may come
  // to send an update; it has Reconsider called once the ceiling may have risen. `least` bounds
  // the first window as that floor: a first window that the peer asked larger stays announced, but
  // later updates offer no more past the ceiling than `least`.
  void SetWindowCeiling(std::function<QuicByteCount()> ceiling, std::function<void()> held,
                        QuicByteCount least) {
    ceiling_ = std::move(ceiling);
    held_by_ceiling_ = std::move(held);
    least_past_ceiling_ = least;
  }
  bool has_window_ceiling() const { return static_cast<bool>(ceiling_); }
  void Reconsider();
  // Replaces the initial receive window. Refused after the first WINDOW_UPDATE.
  void UpdateReceiveWindowSize(QuicByteCount size);

  // Sending beyond the window closes the connection.
  void AddBytesSent(QuicByteCount bytes);
  QuicByteCount SendWindowSize() const {
    return bytes_sent_ < send_window_offset_ ? send_window_offset_ - bytes_sent_ : 0;
  }
  bool IsBlocked() const { return SendWindowSize() == 0; }
  // Sends at most one BLOCKED frame for each send window offset.
  void MaybeSendBlocked();
  // True when this unblocks the sender.
  bool UpdateSendWindowOffset(QuicStreamOffset offset);
  // Whether UpdateSendWindowOffset(offset) would unblock the sender.
  bool UnblocksSending(QuicStreamOffset offset) const;

  QuicByteCount bytes_consumed() const { return bytes_consumed_; }
  QuicStreamOffset highest_received_byte_offset() const { return highest_received_byte_offset_; }
  QuicByteCount receive_window_size() const { return receive_window_size_; }
  // The most that the peer was ever let send beyond what was consumed: the first window, or what an
  // update offered. A ceiling may hold it below the size that auto-tuning reached.
  QuicByteCount largest_window_offered() const { return largest_window_offered_; }
  QuicStreamOffset receive_window_offset() const { return receive_window_offset_; }

  // Auto-tuning doubles the receive window, up to the limit, while updates come faster than one
  // in two round trips.
  void set_auto_tune_receive_window(bool on) { auto_tune_receive_window_ = on; }
  bool auto_tune_receive_window() const { return auto_tune_receive_window_; }
  void SetReceiveWindowSizeLimit(QuicByteCount limit) { receive_window_size_limit_ = limit; }

  // On the session's controller: streams credit it when data arrives, not when it is read.
  void SetFetchAheadFlagOn() { fetch_ahead_ = true; }
  bool EnabledFetchAhead() const { return fetch_ahead_; }
  // Also on the session's controller: what its streams hold unread that they credited early. While
  // that is more than a quarter of the window, the reader is not keeping up, and the window does
  // not grow.
  void set_unread_credit(const QuicByteCount* unread) { unread_credit_ = unread; }

 private:
  void MaybeSendWindowUpdate();
  void MaybeGrowReceiveWindow();
  // The window that an update offers: the receive window, within the ceiling.
  QuicByteCount OfferedWindow() const;
  void HeldByCeiling();
  const char* Side() const;

  // Every stream holds one: the small members share the word of the id.
  QuicConnection* const connection_;
  const QuicStreamId id_;
  bool auto_tune_receive_window_;
  bool fetch_ahead_ = false;
  const QuicByteCount* unread_credit_ = nullptr;
  QuicByteCount bytes_sent_ = 0;
  QuicStreamOffset send_window_offset_;
  QuicByteCount bytes_consumed_ = 0;
  QuicStreamOffset highest_received_byte_offset_ = 0;
  QuicStreamOffset receive_window_offset_;
  QuicByteCount receive_window_size_;
  QuicByteCount receive_window_size_limit_;
  QuicByteCount first_receive_window_size_;
  QuicByteCount largest_window_offered_;
  QuicByteCount withheld_ = 0;
  std::function<QuicByteCount()> ceiling_;
  std::function<void()> held_by_ceiling_;
  QuicByteCount least_past_ceiling_ = 0;
  bool waiting_for_ceiling_ = false;
  QuicStreamOffset last_blocked_send_window_offset_ = 0;
  QuicTime previous_window_update_time_ = QuicTime::Zero();
};

}  // namespace net
