// Configuration, sending and the retransmission queue. Acks and the timer have files of their own.

#include "net/quic/recovery/quic_sent_packet_manager.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "net/quic/congestion_control/pacing_sender.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"

namespace net {
namespace {

// The constructor picks one of the two by is_secure and keeps it in a const member, so a sender
// created later by ChooseSendAlgorithm() starts from the same window.
constexpr uint64_t kInitialCongestionWindowSecure = 32;
constexpr uint64_t kInitialCongestionWindowInsecure = 20;

constexpr int64_t kMinInitialRoundTripTimeUs = 10'000;
constexpr int64_t kMaxInitialRoundTripTimeUs = 15'000'000;
// The floor for what the peer advertises. ApplyPeerReceiveBuffer() treats a smaller figure as this
// one, so a tiny or zero value cannot shrink the window cap to nothing.
constexpr uint64_t kMinSocketReceiveBuffer = 16'384;

// Both delays lie under kDelayedAckCeilingMs, so the getters return 16 ms and 8 ms. The ceiling
// takes effect only if one of them is raised above 100.
constexpr int64_t kMaxDelayedAckTimeMs = 16;
constexpr int64_t kMaxDelayedL2AckTimeMs = 8;
// An ack must be back well before the peer's shortest RTO.
constexpr int64_t kDelayedAckCeilingMs = 100;

constexpr QuicTime::Delta kPacingGranularity = QuicTime::Delta::FromMilliseconds(1);
constexpr uint32_t kInitialUnpacedBurst = 10;
constexpr size_t kMaxEmulatedConnections = 5;

}  // namespace

QuicSentPacketManager::QuicSentPacketManager(Perspective perspective, const QuicClock* clock,
                                             QuicConnectionStats* stats,
                                             CongestionControlType congestion_control_type,
                                             LossDetectionType loss_type, bool is_secure)
    : perspective_(perspective),
      clock_(clock),
      stats_(stats),
      initial_congestion_window_(is_secure ? kInitialCongestionWindowSecure
                                           : kInitialCongestionWindowInsecure),
      loss_algorithm_(LossDetectionInterface::Create(loss_type)),
      receive_buffer_bytes_(kDefaultSocketReceiveBuffer) {
  // Runs in the body because the sender is handed &rtt_stats_ and the initial window, which must
  // both be constructed by then.
  CreateSendAlgorithm(congestion_control_type);
}

QuicSentPacketManager::~QuicSentPacketManager() = default;

void QuicSentPacketManager::set_network_change_visitor(NetworkChangeVisitor* visitor) {
  // The visitor can be set once and not replaced or cleared. Until it is set, notifications are
  // skipped by the null tests at each use.
  CHECK(!network_change_visitor_);
  CHECK(visitor);
  network_change_visitor_ = visitor;
}

// The order matters. The sender must be settled before the steps that adjust it: the emulated
// connection count and the window cap are set on the object that send_algorithm_ points to at that
// moment, and replacing it afterwards would lose them.
void QuicSentPacketManager::SetFromConfig(const QuicConfig& config) {
  ApplyInitialRtt(config);
  if (network_change_visitor_) network_change_visitor_->OnRttChange();

  ChooseSendAlgorithm(config);
  EnablePacing();
  ApplyClientOptions(config);
  if (config.HasReceivedConnectionOption(kTIME)) {
    // The new detector starts without anything the old one had gathered, including a pending loss
    // timeout.
    loss_algorithm_ = LossDetectionInterface::Create(kTime);
  }
  if (config.HasReceivedSocketReceiveBuffer()) {
    ApplyPeerReceiveBuffer(config.ReceivedSocketReceiveBuffer());
  }
  send_algorithm_->SetFromConfig(config, perspective_);
  // Reported once, after every step that can change the window, so that the visitor does not read
  // a half-configured value.
  if (network_change_visitor_) network_change_visitor_->OnCongestionWindowChange();
}

// What the peer sent wins over our own estimate, and zero counts as not given. With 0 received and
// 50,000 to send, 50,000 is used; with neither, rtt_stats_ keeps what it had.
void QuicSentPacketManager::ApplyInitialRtt(const QuicConfig& config) {
  if (config.HasReceivedInitialRoundTripTimeUs() && config.ReceivedInitialRoundTripTimeUs() > 0) {
    SetInitialRtt(config.ReceivedInitialRoundTripTimeUs());
  } else if (config.HasInitialRoundTripTimeUsToSend() &&
             config.GetInitialRoundTripTimeUsToSend() > 0) {
    SetInitialRtt(config.GetInitialRoundTripTimeUsToSend());
  }
}

// Both the configured and the cached value pass through here, so neither can set an extreme timer.
// 5,000 us becomes 10,000, and 20,000,000 us becomes 15,000,000.
void QuicSentPacketManager::SetInitialRtt(int64_t rtt_us) {
  rtt_stats_.set_initial_rtt_us(
      std::clamp(rtt_us, kMinInitialRoundTripTimeUs, kMaxInitialRoundTripTimeUs));
}

// A request for BBR is not honoured.
void QuicSentPacketManager::ChooseSendAlgorithm(const QuicConfig& config) {
  // kRENO with kBYTE gives kRenoBytes, kRENO alone kReno, and kBYTE alone kCubicBytes. With
  // neither tag the present sender stays, along with its state.
  const bool count_bytes = config.HasReceivedConnectionOption(kBYTE);
  if (config.HasReceivedConnectionOption(kRENO)) {
    CreateSendAlgorithm(count_bytes ? kRenoBytes : kReno);
  } else if (count_bytes) {
    CreateSendAlgorithm(kCubicBytes);
  }
}

// Assigning to the unique_ptr destroys the previous sender, so its window and any settings made on
// it are gone. The new one shares rtt_stats_ and therefore sees samples taken before and after the
// switch.
void QuicSentPacketManager::CreateSendAlgorithm(CongestionControlType type) {
  send_algorithm_ =
      SendAlgorithmInterface::Create(clock_, &rtt_stats_, type, stats_, initial_congestion_window_);
}

// Only once: a sender that a later configuration puts in place runs unpaced.
void QuicSentPacketManager::EnablePacing() {
  if (std::exchange(using_pacing_, true)) return;
  // The pacer takes ownership of the present sender and stands in its place, so every later call
  // through send_algorithm_ reaches the pacer first.
  send_algorithm_ = std::make_unique<PacingSender>(std::move(send_algorithm_), kPacingGranularity,
                                                   kInitialUnpacedBurst);
}

// The flags here are only ever switched on or tightened. A later configuration without the tag
// does not restore the default.
void QuicSentPacketManager::ApplyClientOptions(const QuicConfig& config) {
  const auto client_sent = [&](QuicTag tag) {
    return config.HasClientSentConnectionOption(tag, perspective_);
  };
  if (client_sent(k1CON)) send_algorithm_->SetNumEmulatedConnections(1);
  // Only arms SetNumOpenStreams(), which does nothing without this flag. The count itself comes
  // from there.
  if (client_sent(kNCON)) connection_emulation_ = true;
  // With a limit of 0, GetRetransmissionMode() never picks TLP_MODE, and the timer goes straight
  // to RTO_MODE.
  if (client_sent(kNTLP)) max_tail_loss_probes_ = 0;
  if (client_sent(kTLPR)) enable_half_rtt_tail_loss_probe_ = true;
  if (client_sent(kNRTO)) use_new_rto_ = true;
}

// Caps the congestion window at a fraction of the peer's socket buffer, or at kMaxCongestionWindow
// full segments if that is less. The unreduced size, after the floor, is what
// receive_buffer_bytes_ keeps.
void QuicSentPacketManager::ApplyPeerReceiveBuffer(uint64_t bytes) {
  receive_buffer_bytes_ = std::max(kMinSocketReceiveBuffer, bytes);
  const auto usable_bytes = static_cast<uint64_t>(kConservativeReceiveBufferFraction *
                                                  static_cast<float>(receive_buffer_bytes_));
  send_algorithm_->SetMaxCongestionWindow(
      std::min(kMaxCongestionWindow * kDefaultTCPMSS, usable_bytes));
}

void QuicSentPacketManager::ResumeConnectionState(const CachedNetworkParameters& cached,
                                                  bool max_bandwidth_resumption) {
  // Set before the sender resumes, since it shares rtt_stats_. The cached figure is in
  // milliseconds and is clamped like any other: 4 ms becomes 4,000 us and is raised to 10,000.
  if (cached.min_rtt_ms) SetInitialRtt(*cached.min_rtt_ms * kNumMicrosPerMilli);
  send_algorithm_->ResumeConnectionState(cached, max_bandwidth_resumption);
}

void QuicSentPacketManager::SetNumOpenStreams(size_t num_streams) {
  if (!connection_emulation_) return;
  // No open stream still counts as one connection, and many count as at most five: 0 gives 1, 3
  // gives 3 and 12 gives 5. Clamping comes before the cast, so a huge count cannot overflow the
  // int.
  send_algorithm_->SetNumEmulatedConnections(
      static_cast<int>(std::clamp<size_t>(num_streams, 1, kMaxEmulatedConnections)));
}

// least_packet_awaited_by_peer_ stays low on purpose: that keeps packet numbers at full length
// until the first ack, and the peer needs them whole to see the hop.
void QuicSentPacketManager::reset_least_unacked_number(uint64_t packet_number) {
  // The queue must be emptied along with the map. NextPendingRetransmission() CHECKs that a queued
  // number is still unacked, so an entry left behind would abort the process.
  pending_retransmissions_.Clear();
  // An allowance left over would let new packets past the congestion window and keep the alarm
  // unset.
  pending_timer_transmission_count_ = 0;
  unacked_packets_.reset_least_unacked(packet_number);
}

bool QuicSentPacketManager::OnPacketSent(SerializedPacket* packet, uint64_t original_packet_number,
                                         QuicTime sent_time, uint64_t bytes,
                                         TransmissionType transmission_type,
                                         HasRetransmittableData has_retransmittable_data) {
  const uint64_t packet_number = packet->packet_number;
  // A packet number may be recorded only once. Reuse would mix up two packets' frames, sizes and
  // sent times.
  CHECK(!unacked_packets_.IsUnacked(packet_number));
  LOG_IF(ERROR, bytes == 0) << "Cannot send empty packets.";

  // NextPendingRetransmission() leaves its packet in the queue, and this is where the entry goes.
  // If it is not found, the error is logged and the packet is still recorded as sent.
  if (original_packet_number != 0) {
    if (!pending_retransmissions_.Remove(original_packet_number)) {
      LOG(ERROR) << "Expected packet number to be in pending_retransmissions_.  packet_number: "
                 << original_packet_number;
    }
    // From here on the notifiers are filed under the new number, which is why MarkPacketHandled()
    // reports an ack under the newest transmission.
    ack_notifier_manager_.OnPacketRetransmitted(original_packet_number, packet_number,
                                                static_cast<int>(bytes));
  }
  // Any packet uses up one unit, not only a retransmission. New data sent after a tail loss probe
  // time-out thus serves as the probe, and MaybeRetransmitTailLossProbe() then finds nothing left
  // to do.
  if (pending_timer_transmission_count_ > 0) --pending_timer_transmission_count_;

  // An FEC packet is never sent again, but it takes room in the congestion window.
  const bool in_flight = send_algorithm_->OnPacketSent(
      sent_time, bytes_in_flight(), packet_number, bytes,
      packet->is_fec_packet ? HAS_RETRANSMITTABLE_DATA : has_retransmittable_data);
  // Comes after the send algorithm's call, so that the bytes in flight passed there do not yet
  // include this packet.
  unacked_packets_.AddSentPacket(packet, original_packet_number, transmission_type, sent_time,
                                 bytes, in_flight);
  return in_flight;
}

QuicTime::Delta QuicSentPacketManager::TimeUntilSend(QuicTime now,
                                                     HasRetransmittableData retransmittable) {
  // A packet that the timer has allowed bypasses both the congestion window and the pacer.
  // Otherwise a full window of lost packets could block the very retransmission that would clear
  // it.
  if (pending_timer_transmission_count_ > 0) return QuicTime::Delta::Zero();
  return send_algorithm_->TimeUntilSend(now, bytes_in_flight(), retransmittable);
}

QuicTime::Delta QuicSentPacketManager::DelayedAckTime() const {
  return QuicTime::Delta::FromMilliseconds(std::min(kMaxDelayedAckTimeMs, kDelayedAckCeilingMs));
}

QuicTime::Delta QuicSentPacketManager::DelayedL2AckTime() const {
  return QuicTime::Delta::FromMilliseconds(std::min(kMaxDelayedL2AckTimeMs, kDelayedAckCeilingMs));
}

// Whole segments only; a remainder of less than one segment is dropped.
uint64_t QuicSentPacketManager::GetCongestionWindowInTcpMss() const {
  return send_algorithm_->GetCongestionWindow() / kDefaultTCPMSS;
}

uint64_t QuicSentPacketManager::GetSlowStartThresholdInTcpMss() const {
  return send_algorithm_->GetSlowStartThreshold() / kDefaultTCPMSS;
}

// The packet must be unacked and still hold frames. Except for a probe or an RTO, its bytes leave
// the flight here, so callers such as InvokeLossDetection() need not remove them, and the copy
// finds room in the window.
void QuicSentPacketManager::MarkForRetransmission(uint64_t packet_number,
                                                  TransmissionType transmission_type) {
  LOG_IF(ERROR, !HasRetransmittableFrames(packet_number))
      << "Marking a packet with no retransmittable frames: " << packet_number;
  // A probe or an RTO only suspects a loss, and leaves the verdict to loss detection.
  if (transmission_type != TLP_RETRANSMISSION && transmission_type != RTO_RETRANSMISSION) {
    unacked_packets_.RemoveFromInFlight(packet_number);
  }
  pending_retransmissions_.Add(packet_number, transmission_type);
}

QuicSentPacketManager::PendingRetransmission QuicSentPacketManager::NextPendingRetransmission()
    const {
  LOG_IF(ERROR, pending_retransmissions_.empty())
      << "Unexpected call to PendingRetransmissions() with empty pending "
      << "retransmission list. Corrupted memory usage imminent.";
  // Stops before begin() of an empty queue would be dereferenced.
  CHECK(HasPendingRetransmissions());

  auto next = pending_retransmissions_.begin();
  // A cheap test that spares the search through the queue when no handshake data is outstanding.
  if (unacked_packets_.HasPendingCryptoPackets()) {
    const auto handshake =
        std::ranges::find_if(pending_retransmissions_, [this](const auto& entry) {
          return unacked_packets_.GetTransmissionInfo(entry.packet_number).HasHandshakeFrames();
        });
    // Handshake packets can be outstanding without being queued, for example when just sent. The
    // front of the queue is then used as usual.
    if (handshake != pending_retransmissions_.end()) next = handshake;
  }

  const uint64_t packet_number = next->packet_number;
  // Each queued number must be unacked and hold frames. The methods that settle a packet or strip
  // its frames therefore also remove it from the queue.
  CHECK(unacked_packets_.IsUnacked(packet_number)) << packet_number;
  const TransmissionInfo& transmission_info = unacked_packets_.GetTransmissionInfo(packet_number);
  CHECK(transmission_info.retransmittable_frames);
  return {packet_number, next->transmission_type, *transmission_info.retransmittable_frames,
          transmission_info.packet_number_length};
}

void QuicSentPacketManager::RetransmitUnackedPackets(TransmissionType retransmission_type) {
  CHECK(retransmission_type == ALL_UNACKED_RETRANSMISSION ||
        retransmission_type == ALL_INITIAL_RETRANSMISSION);
  // Packet numbers are consecutive in the map, so the walk ends at the first number that it does
  // not contain.
  for (uint64_t number = GetLeastUnacked(); unacked_packets_.Contains(number); ++number) {
    const TransmissionInfo& info = unacked_packets_.GetTransmissionInfo(number);
    const RetransmittableFrames* frames = info.retransmittable_frames.get();
    // ALL_INITIAL_RETRANSMISSION narrows the choice to frames sent at ENCRYPTION_INITIAL. Frames
    // at other levels stay in flight, waiting for their ack.
    if (frames && (retransmission_type == ALL_UNACKED_RETRANSMISSION ||
                   frames->encryption_level() == ENCRYPTION_INITIAL)) {
      MarkForRetransmission(number, retransmission_type);
    } else if (info.is_fec_packet) {
      // An FEC packet is not queued, so its bytes are simply released to make room for the packets
      // that are.
      unacked_packets_.RemoveFromInFlight(number);
    }
  }
}

void QuicSentPacketManager::NeuterUnencryptedPackets() {
  for (uint64_t number = GetLeastUnacked(); unacked_packets_.Contains(number); ++number) {
    const auto& frames = unacked_packets_.GetTransmissionInfo(number).retransmittable_frames;
    // Packets without frames are passed over, as there is no encryption level to read from them.
    if (!frames || frames->encryption_level() != ENCRYPTION_NONE) continue;
    // The queue entry goes together with the frames, which NextPendingRetransmission() insists on.
    // The packet is not added to packets_lost_, so the sender does not cut its window.
    pending_retransmissions_.Remove(number);
    unacked_packets_.RemoveFromInFlight(number);
    unacked_packets_.RemoveRetransmittability(number);
  }
  // The queue may now be shorter than the allowance. If two hellos queued by the timer are both
  // dropped, the allowance falls from 2 to 0 and the alarm can be set again.
  ReleaseUnusedTimerTransmissions();
}

void QuicSentPacketManager::CancelRetransmissionsForStream(QuicStreamId stream_id) {
  // Must come before the queue is filtered, because the filter looks for packets left without
  // frames. An entry that still has frames stays queued.
  unacked_packets_.CancelRetransmissionsForStream(stream_id);
  pending_retransmissions_.RemoveIf(
      [this](uint64_t packet_number) { return !HasRetransmittableFrames(packet_number); });
  ReleaseUnusedTimerTransmissions();
}

}  // namespace net
