// The session's windows and limits.

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/session/held_frames_total.h"
#include "net/quic/session/quic_session.h"
#include "net/quic/session/quic_stream_sequencer.h"
#include "net/quic/session/reliable_quic_stream.h"

namespace net {
namespace {

uint32_t SaturateToUint32(float value) {
  return value < 0x1p32f ? static_cast<uint32_t>(value) : std::numeric_limits<uint32_t>::max();
}

}  // namespace

void QuicSession::OnConfigNegotiated() {
  connection_->SetFromConfig(config_);
  if (perspective() == IS_SERVER) ApplyReceivedWindowOptions();
  // The margin is the book's, the same on either side.
  set_max_open_streams(config_.MaxStreamsPerConnection());
  if (config_.HasReceivedInitialStreamFlowControlWindowBytes()) {
    OnNewStreamFlowControlWindow(config_.ReceivedInitialStreamFlowControlWindowBytes());
  }
  if (config_.HasReceivedInitialSessionFlowControlWindowBytes()) {
    OnNewSessionFlowControlWindow(config_.ReceivedInitialSessionFlowControlWindowBytes());
  }
}

void QuicSession::ApplyReceivedWindowOptions() {
  constexpr std::pair<QuicTag, size_t> kInitialWindows[] = {
      {kIFW5, 32 * 1024}, {kIFW6, 64 * 1024}, {kIFW7, 128 * 1024}};
  if (!config_.HasClientSentConnectionOption(kAFCW, IS_SERVER)) return;
  for (const auto& [option, window] : kInitialWindows) {
    if (config_.HasClientSentConnectionOption(option, IS_SERVER)) {
      AdjustInitialFlowControlWindows(window);
    }
  }
  EnableAutoTuneReceiveWindow();
}

void QuicSession::set_max_open_streams(size_t agreed) {
  VLOG(1) << Side() << "Setting max_open_streams_ to " << agreed;
  stream_ids_.SetAgreedMaximum(agreed);
}

namespace {

// Of a packet of the usual size; what a frame that fills it holds.
constexpr QuicByteCount kFullFrame = kDefaultMaxPacketSize;

// What the connection's window holds in full frames. Of the window the peer may really send: a
// ceiling may hold the window below the size that auto-tuning reached, and a peer that grew that
// size must not buy room with it that no window offers.
QuicByteCount WindowOfFullFrames(const QuicFlowController& connection) {
  const QuicByteCount window = connection.largest_window_offered();
  return (window + kFullFrame - 1) / kFullFrame * QuicStreamSequencer::HeldSize(kFullFrame);
}

// What a session whose handshake is not confirmed may hold past the process's total: a handshake
// message of the largest size, held whole behind a gap in two frames.
constexpr QuicByteCount kHandshakeRoomPastTheTotal = 2 * QuicStreamSequencer::HeldSize(kFullFrame);

}  // namespace

QuicByteCount QuicSession::HeldFramesLimit() const {
  constexpr QuicByteCount kWindowsHeld = 2;
  const QuicByteCount window_room = kWindowsHeld * WindowOfFullFrames(flow_controller_);
  // On each stream that may be open, a small write in order and one behind a lost packet's gap,
  // each in a buffer of its own: a loss of every stream's write at once leaves both on all of them.
  constexpr QuicByteCount kSmallBuffersAStream = 2;
  const QuicByteCount streams_room = kSmallBuffersAStream * max_peer_streams() *
                                     QuicStreamSequencer::HeldSize(held_cost::kStringInPlace + 1);
  // Without fetch-ahead nothing is credited early, and the room for it is none.
  const QuicByteCount early_room = flow_controller_.EnabledFetchAhead() ? gap_bytes_limit_ : 0;
  return QuicFlowController::Raised(early_room, window_room + streams_room);
}

HeldFrameRoom QuicSession::RoomForFrame(QuicByteCount held, QuicByteCount judged, SocketWait wait,
                                        bool read_at_once) const {
  const QuicByteCount limit = HeldFramesLimit();
  const QuicByteCount own = QuicFlowController::Raised(bytes_held_by_frames_, judged);
  // One window for the streams that are read, and one more for the connects that a live socket
  // will accept.
  const QuicByteCount windows = wait == SocketWait::kNone ? 0 : wait == SocketWait::kAccept ? 1 : 2;
  const QuicByteCount reserve = windows * WindowOfFullFrames(flow_controller_);
  if (QuicFlowController::Raised(own, held) > limit - std::min(limit, reserve)) {
    return HeldFrameRoom::kPastConnectionBound;
  }
  // Read before its handler returns, it stays in no buffer that others' frames could crowd out.
  if (read_at_once) return HeldFrameRoom::kRoom;
  // What the packet's earlier frames hold counts to the total as to the session, and a frame is
  // charged before it may take early credit.
  const HeldFramesTotal& total = HeldFramesTotal::Shared();
  // Strangers' sessions share nothing, so that they dilute no proven peer's share; a handshake
  // still finds its room while the total is full.
  const QuicByteCount most =
      shares_held_total_ ? std::numeric_limits<QuicByteCount>::max() : kHandshakeRoomPastTheTotal;
  if (!total.Admits(bytes_held_uncredited(), QuicFlowController::Raised(judged, held), most)) {
    return HeldFrameRoom::kPastProcessTotal;
  }
  return HeldFrameRoom::kRoom;
}

void QuicSession::HoldFrames(QuicByteCount held) {
  bytes_held_by_frames_ += held;
  HeldFramesTotal::Shared().Add(held);
}

void QuicSession::ReleaseHeldFrames(QuicByteCount held) {
  bytes_held_by_frames_ -= held;
  HeldFramesTotal::Shared().Give(held);
}

void QuicSession::AdjustInitialFlowControlWindows(size_t stream_window) {
  const auto old_stream = static_cast<float>(config_.GetInitialStreamFlowControlWindowToSend());
  const auto old_session = static_cast<float>(config_.GetInitialSessionFlowControlWindowToSend());
  const float multiplier = old_stream > 0 ? old_session / old_stream : 1.0f;

  LOG(INFO) << Side() << "Set stream receive window to " << stream_window;
  config_.SetInitialStreamFlowControlWindowToSend(static_cast<uint32_t>(stream_window));
  const uint32_t session_window = SaturateToUint32(multiplier * static_cast<float>(stream_window));
  LOG(INFO) << Side() << "Set session receive window to " << session_window;
  config_.SetInitialSessionFlowControlWindowToSend(session_window);

  flow_controller_.UpdateReceiveWindowSize(session_window);
  for (ReliableQuicStream* stream : AllStreams()) {
    stream->flow_controller()->UpdateReceiveWindowSize(stream_window);
  }
}

void QuicSession::EnableAutoTuneReceiveWindow() {
  VLOG(1) << Side() << "Enable auto tune receive windows";
  flow_controller_.set_auto_tune_receive_window(true);
  for (ReliableQuicStream* stream : AllStreams()) {
    stream->flow_controller()->set_auto_tune_receive_window(true);
  }
}

bool QuicSession::AcceptPeerWindow(const char* kind, QuicStreamOffset window) {
  const uint32_t least = config_.GetInitialSessionFlowControlWindowToSend();
  if (window >= least) return true;
  LOG(ERROR) << "Peer sent us an invalid " << kind << " flow control send window: " << window
             << ", below default: " << least;
  if (connection_->connected()) connection_->SendConnectionClose(QUIC_FLOW_CONTROL_INVALID_WINDOW);
  return false;
}

void QuicSession::OnNewStreamFlowControlWindow(QuicStreamOffset window) {
  if (!AcceptPeerWindow("stream", window)) return;
  for (ReliableQuicStream* stream : AllStreams()) {
    // One stream's write may have closed another.
    if (!IsClosedStream(stream->id())) stream->UpdateSendWindowOffset(window);
  }
}

void QuicSession::OnNewSessionFlowControlWindow(QuicStreamOffset window) {
  if (AcceptPeerWindow("session", window)) flow_controller_.UpdateSendWindowOffset(window);
}

bool QuicSession::IsStreamFlowControlBlocked() {
  return std::ranges::any_of(AllStreams(), [](ReliableQuicStream* stream) {
    return stream->flow_controller()->IsBlocked();
  });
}

QuicSession::Settlement QuicSession::SettleClosedStream(QuicStreamId id,
                                                        QuicStreamOffset final_offset,
                                                        QuicByteCount growth,
                                                        const JudgedFrames* earlier) const {
  // A refused stream waits from offset 0: it counted nothing against the window.
  const std::optional<QuicStreamOffset> awaited = AwaitedEnd(id, earlier);
  if (!awaited) return {};
  const QuicStreamOffset received = *awaited;
  Settlement settlement{.kind = Settlement::kSettles,
                        .increment = final_offset - std::min(final_offset, received),
                        .below_received = final_offset < received};
  const QuicStreamOffset highest = QuicFlowController::Raised(
      QuicFlowController::Raised(flow_controller_.highest_received_byte_offset(), growth),
      settlement.increment);
  if (highest > flow_controller_.receive_window_offset()) settlement.kind = Settlement::kViolates;
  return settlement;
}

void QuicSession::UpdateFlowControlOnFinalReceivedByteOffset(QuicStreamId id,
                                                             QuicStreamOffset final_offset) {
  const Settlement settlement = SettleClosedStream(id, final_offset);
  if (settlement.kind == Settlement::kNothing) return;
  VLOG(1) << Side() << "Received final byte offset " << final_offset << " for stream " << id;
  flow_controller_.IncreaseHighestReceivedOffset(settlement.increment);
  if (settlement.kind == Settlement::kViolates) {
    flow_controller_.FlowControlViolation();  // Logs it.
    return connection_->SendConnectionClose(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA);
  }
  locally_closed_streams_highest_offset_.erase(id);
  flow_controller_.AddBytesConsumed(settlement.increment);
}

}  // namespace net
