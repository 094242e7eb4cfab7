// What a connection does on a timer. Any alarm may fire up to a millisecond early.

#include <algorithm>
#include <utility>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/quic_clock.h"

namespace net {
namespace {

using Delta = QuicTime::Delta;

constexpr Delta kAlarmGranularity = Delta::FromMilliseconds(1);
constexpr Delta kUnusualRetransmissionDelay = Delta::FromSeconds(5);
// Added to the measured idle time in CheckForTimeout, so an alarm that fires a little early still
// counts as a timeout. With a 30 s limit, firing 29.999 s after the last packet gives 30.999 s,
// which is enough.
constexpr Delta kIdleSlack = Delta::FromSeconds(1);
constexpr Delta kPingInterval = Delta::FromSeconds(15);
constexpr Delta kPingAlarmGranularity = Delta::FromSeconds(1);
// Counts probes sent, whether or not they are ever acknowledged.
constexpr size_t kMaxMtuProbes = 3;

// Raises the packet length once a probe of that size is acknowledged. Held by the probe's ack
// notifier, which dies with the connection.
class MtuDiscoveryAckListener : public QuicAckNotifier::DelegateInterface {
 public:
  MtuDiscoveryAckListener(QuicConnection* connection, QuicByteCount probe_size)
      : connection_(connection), probe_size_(probe_size) {}

  void OnAckNotification(int, int, Delta) override {
    // The packet length may have grown while the probe was in flight, for example from a large
    // packet of the client's, and a late acknowledgement must not shrink it again.
    if (probe_size_ > connection_->max_packet_length()) {
      connection_->SetMaxPacketLength(probe_size_);
    }
  }

 private:
  QuicConnection* const connection_;
  const QuicByteCount probe_size_;
};

}  // namespace

// Binds one alarm to one member function at compile time. OnAlarm gives back the same Zero for
// every action, so an action that wants to run again has to set its alarm itself, as
// CheckForTimeout does through SetTimeoutAlarm.
template <void (QuicConnection::*kAction)()>
class QuicConnection::AlarmDelegate : public QuicAlarm::Delegate {
 public:
  static std::unique_ptr<QuicAlarm> MakeAlarm(std::string_view name, QuicConnection* connection) {
    return connection->helper_->CreateAlarm(name, connection->perspective_ == IS_CLIENT,
                                            connection->connection_id_,
                                            std::make_unique<AlarmDelegate>(connection));
  }

  explicit AlarmDelegate(QuicConnection* connection) : connection_(connection) {}

  QuicTime OnAlarm() override {
    (connection_->*kAction)();
    return QuicTime::Zero();
  }

 private:
  QuicConnection* const connection_;
};

// Must run before the methods below that touch an alarm, since they use the pointers without a
// null check.
void QuicConnection::CreateAlarms() {
  using AckAlarm = AlarmDelegate<&QuicConnection::OnAckAlarm>;
  using RetransmissionAlarm = AlarmDelegate<&QuicConnection::OnRetransmissionTimeout>;
  using SendAlarm = AlarmDelegate<&QuicConnection::OnSendAlarm>;
  using TimeoutAlarm = AlarmDelegate<&QuicConnection::CheckForTimeout>;
  using TimeoutOverAllAlarm = AlarmDelegate<&QuicConnection::CheckForOverAllTimeout>;
  using PingAlarm = AlarmDelegate<&QuicConnection::SendPing>;
  using MtuDiscoveryAlarm = AlarmDelegate<&QuicConnection::DiscoverMtu>;
  using FecAlarm = AlarmDelegate<&QuicConnection::OnFecAlarm>;

  ack_alarm_ = AckAlarm::MakeAlarm("ack_alarm", this);
  retransmission_alarm_ = RetransmissionAlarm::MakeAlarm("retransmission_alarm_", this);
  send_alarm_ = SendAlarm::MakeAlarm("send_alarm_", this);
  // Shares its action with send_alarm_, so whichever of the two fires first also delivers a held
  // key exchange trigger.
  resume_writes_alarm_ = SendAlarm::MakeAlarm("resume_writes_alarm_", this);
  timeout_alarm_ = TimeoutAlarm::MakeAlarm("timeout_alarm_", this);
  overall_alarm_ = TimeoutOverAllAlarm::MakeAlarm("overall_alarm_", this);
  ping_alarm_ = PingAlarm::MakeAlarm("ping_alarm_", this);
  mtu_discovery_alarm_ = MtuDiscoveryAlarm::MakeAlarm("mtu_discovery_alarm_", this);
  fec_alarm_ = FecAlarm::MakeAlarm("fec_alarm_", this);
}

// The overall alarm is not among these, so the limit on the connection's whole life keeps running.
// Nothing here stops an alarm from being set again later.
void QuicConnection::CancelAllTimer() {
  ack_alarm_->Cancel();
  ping_alarm_->Cancel();
  fec_alarm_->Cancel();
  resume_writes_alarm_->Cancel();
  retransmission_alarm_->Cancel();
  send_alarm_->Cancel();
  timeout_alarm_->Cancel();
  mtu_discovery_alarm_->Cancel();
}

void QuicConnection::OnAckAlarm() {
  VLOG(1) << "connection_id: 0x" << std::hex << connection_id_ << std::dec << " L" << layer_;
  SendAck();
}

void QuicConnection::OnSendAlarm() {
  VLOG(1) << " Delay send alarm expired ,connection_id: 0x" << std::hex << connection_id_
          << " writer is blocked or not: " << writer_->IsWriteBlocked();
  // The exchange empties the member before the visitor is called, so one held trigger is delivered
  // once, even if the visitor comes back into the connection.
  if (const auto code = std::exchange(held_key_exchange_trigger_, std::nullopt)) {
    visitor_->OnKeyExchangeTrigger(*code);
  }
  WriteIfNotBlocked();
}

void QuicConnection::SetRetransmissionAlarm() {
  if (disabled_all_timer_ || !connected_) return;
  // While setting is delayed, only the wish is noted and the alarm keeps its old deadline. A
  // datagram with several acks and writes then need not move the alarm for each of them.
  if (delay_setting_retransmission_alarm_) {
    pending_retransmission_alarm_ = true;
    return;
  }
  const QuicTime deadline = sent_packet_manager_.GetRetransmissionTime();
  if (VLOG_IS_ON(1) && deadline.IsInitialized()) {
    const Delta delay = deadline.Subtract(clock_->Now());
    VLOG_IF(1, delay > kUnusualRetransmissionDelay)
        << Prefix(__func__) << " warning: " << delay.ToMilliseconds() << " ms is overflow";
  }
  if (deadline != retransmission_alarm_->deadline()) {
    retransmission_alarm_->Update(deadline, kAlarmGranularity);
  }
}

void QuicConnection::OnRetransmissionTimeout() {
  // The last packet in flight may have been acknowledged since the alarm was set, which leaves
  // nothing to recover.
  if (!connected_ || !sent_packet_manager_.HasInFlightPackets()) return;
  sent_packet_manager_.OnRetransmissionTimeout();
  WriteIfNotBlocked();
  // The write may have closed the connection.
  if (!connected_) return;
  // New data is the better probe; old data goes only if there was none.
  if (sent_packet_manager_.MaybeRetransmitTailLossProbe()) WriteIfNotBlocked();
  // If neither write set the alarm, packets still in flight would have no timer to recover them.
  // With data still queued, this is left to a later write.
  if (!HasQueuedData() && !retransmission_alarm_->IsSet()) SetRetransmissionAlarm();
}

// Both limits are stored before either alarm is set, because SetTimeoutAlarm reads the two
// together. The log line prints seconds in hex: 30 s appears as 0x1e.
void QuicConnection::SetNetworkTimeouts(Delta overall_timeout, Delta idle_timeout) {
  overall_connection_timeout_ = overall_timeout;
  idle_network_timeout_ = idle_timeout;
  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "SetNetworkTimeouts timeout, idle: 0x" << std::hex
      << idle_timeout.ToSeconds() << " , overall time: 0x" << overall_timeout.ToSeconds();
  SetTimeoutAlarm();
  SetAllOverTimeoutAlarm();
}

// Sets the alarm for the idle deadline or the overall one, whichever is earlier. With an idle
// limit of 30 s, an overall limit of 600 s and the last packet at 590 s, it is set for 600 s. Set
// again at 600 s, it skips the overall deadline and takes 620 s. With an infinite idle limit it
// stays off, and the overall limit rests on overall_alarm_ alone.
void QuicConnection::SetTimeoutAlarm() {
  timeout_alarm_->Cancel();
  if (idle_network_timeout_.IsInfinite()) return;
  QuicTime deadline = time_of_last_received_packet_.Add(idle_network_timeout_);
  if (!overall_connection_timeout_.IsInfinite()) {
    // A deadline that has passed would make the alarm fire again at once, for ever.
    const QuicTime overall_deadline = create_time().Add(overall_connection_timeout_);
    if (overall_deadline > clock_->ApproximateNow())
      deadline = std::min(deadline, overall_deadline);
  }
  timeout_alarm_->Set(deadline);
  VLOG(1) << Prefix(__func__) << " SetTimeoutAlarm " << idle_network_timeout_.ToSeconds() << " "
          << deadline.ToDebuggingValue();
}

// Leaves a running alarm where it is, even if packets have arrived since: CheckForTimeout works
// out the new deadline when it fires.
void QuicConnection::MaybeSetTimeoutAlarm() {
  if (!timeout_alarm_->IsSet() && !idle_network_timeout_.IsInfinite()) SetTimeoutAlarm();
}

// Arriving packets move only time_of_last_received_packet_, not the alarm, so firing does not yet
// mean idle. With a 30 s limit and packets at 100 s and 120 s, the alarm set for 130 s finds 10 +
// 1 s of idleness and is set again for 150 s.
void QuicConnection::CheckForTimeout() {
  const QuicTime now = clock_->ApproximateNow();
  const Delta idle_duration = now.Subtract(time_of_last_received_packet_).Add(kIdleSlack);
  VLOG(1) << Prefix(__func__) << "last packet " << time_of_last_received_packet_.ToDebuggingValue()
          << " now:" << now.ToDebuggingValue() << " idle_duration:" << idle_duration.ToSeconds()
          << " idle_network_timeout: " << idle_network_timeout_.ToSeconds();
  if (idle_duration < idle_network_timeout_) return SetTimeoutAlarm();

  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << " , Connection timeout due to no network activity. connection_id = 0x"
      << std::hex << connection_id_ << " idle_duration: 0x" << idle_duration.ToSeconds();
  if (network_timeout_close_action_) return SendConnectionClose(QUIC_CONNECTION_TIMED_OUT);
  // On this path the connection is not closed here; the visitor decides. Cancelling comes after
  // the call, so it also stops timers that the visitor started during it.
  visitor_->OnConnectionTimeoutEvt(QUIC_CONNECTION_TIMED_OUT);
  CancelAllTimer();
  // Starts a new idle period. With the old time, the next SetTimeoutAlarm would choose a deadline
  // that has already passed.
  time_of_last_received_packet_ = clock_->Now();
}

// Makes the connection time out after `delay` unless a packet arrives first. The last packet is
// dated back so that CheckForTimeout finds the limit reached: with 30 s it becomes 29 s ago, and
// the slack adds the missing second. A packet accepted in the meantime overwrites that time, and
// the check then returns to the normal idle deadline.
void QuicConnection::SetOneShotIdleTimer(Delta delay) {
  const QuicTime now = clock_->ApproximateNow();
  const Delta almost_timed_out =
      Delta::FromSeconds(idle_network_timeout_.ToSeconds()).Subtract(kIdleSlack);
  time_of_last_received_packet_ = now.Subtract(almost_timed_out);
  timeout_alarm_->Cancel();
  timeout_alarm_->Set(now.Add(delay));
  LOG(INFO) << Prefix(__func__) << "SetOneShotIdleTimer" << delay.ToSeconds() << " "
            << timeout_alarm_->deadline().ToDebuggingValue() << " last "
            << time_of_last_received_packet_.ToDebuggingValue();
}

void QuicConnection::SetAllOverTimeoutAlarm() {
  overall_alarm_->Cancel();
  if (overall_connection_timeout_.IsInfinite()) return;
  const QuicTime deadline = create_time().Add(overall_connection_timeout_);
  VLOG(1) << Prefix(__func__) << " over all dead line:" << deadline.ToDebuggingValue();
  overall_alarm_->Set(deadline);
}

// Compares whole seconds without slack. Fired a millisecond early, a limit of 600 s sees 599 and
// sets the alarm again for the same deadline. On expiry it only tells the visitor, and neither
// closes the connection nor cancels timers.
void QuicConnection::CheckForOverAllTimeout() {
  if (overall_connection_timeout_.IsInfinite()) return;
  const QuicTime now = clock_->ApproximateNow();
  const int64_t connected_seconds = now.Subtract(create_time()).ToSeconds();
  const int64_t overall_seconds = overall_connection_timeout_.ToSeconds();
  VLOG(1) << Prefix(__func__) << "connection time: " << connected_seconds
          << " overall timeout: " << overall_seconds
          << " idle_network_timeout: " << idle_network_timeout_.ToSeconds();
  if (connected_seconds < overall_seconds) return SetAllOverTimeoutAlarm();

  LOG_IF(INFO, WITHIN_STRANGER_LOG_RATE())
      << Prefix(__func__) << "Connection timedout due to overall connection timeout time is "
      << overall_seconds;
  stats_.connection_creation_time = now;
  visitor_->OnConnectionTimeoutEvt(QUIC_CONNECTION_OVERALL_TIMED_OUT);
}

// Only clients ping, and only while dynamic streams are open; a connection without them is left to
// idle out. Each accepted datagram pushes the ping another 15 s away.
void QuicConnection::SetPingAlarm() {
  if (perspective_ == IS_SERVER || !connected_) return;
  if (visitor_->HasOpenDynamicStreams()) {
    ping_alarm_->Update(clock_->ApproximateNow().Add(kPingInterval), kPingAlarmGranularity);
  } else if (ping_alarm_->IsSet()) {
    ping_alarm_->Cancel();
  }
}

void QuicConnection::SendPing() {
  VLOG(1) << Prefix(__func__) << "SendPing";
  // A retransmission due in 3 s makes the ping needless, while one due in 20 s does not. Skipping
  // does not set the ping alarm again; that is left to SetPingAlarm.
  if (retransmission_alarm_->IsSet()) {
    const Delta until_retransmission = retransmission_alarm_->deadline().Subtract(clock_->Now());
    VLOG(1) << Prefix(__func__) << "  send ping ,retransmission_alarm_ is on ,time is "
            << until_retransmission.ToMilliseconds();
    // The retransmission keeps the path open just as well.
    if (until_retransmission < kPingInterval) return;
  }
  packet_generator_.AddControlFrame(QuicPingFrame());
}

void QuicConnection::SendPingAtOnce() {
  LOG(INFO) << Prefix(__func__) << "SendPingAtOnce";
  packet_generator_.AddControlFrame(QuicPingFrame());
}

void QuicConnection::MaybeSetMtuAlarm() {
  if (mtu_discovery_target_ > max_packet_length() && mtu_probe_count_ < kMaxMtuProbes &&
      !mtu_discovery_alarm_->IsSet() && packet_number_of_last_sent_packet_ >= next_mtu_probe_at_) {
    // Due at once, but the probe is then sent from the alarm and not from inside the caller.
    mtu_discovery_alarm_->Set(clock_->ApproximateNow());
  }
}

void QuicConnection::DiscoverMtu() {
  // The length may have reached the target between setting the alarm and its firing.
  if (mtu_discovery_target_ <= max_packet_length()) return;
  // Before the probe is written, or its own write would arm the alarm again.
  packets_between_mtu_probes_ *= 2;
  // The gap doubles with each probe: from 100 it becomes 200, and with packet 101 sent last the
  // next probe waits for packet 302.
  next_mtu_probe_at_ = packet_number_of_last_sent_packet_ + packets_between_mtu_probes_ + 1;
  ++mtu_probe_count_;
  VLOG(2) << Prefix(__func__) << "Sending a path MTU discovery packet #" << mtu_probe_count_;
  const auto listener = base::MakeRefCounted<MtuDiscoveryAckListener>(this, mtu_discovery_target_);
  packet_generator_.GenerateMtuDiscoveryPacket(mtu_discovery_target_, listener.get());
}

void QuicConnection::MaybeSetFecAlarm(QuicPacketNumber packet_number) {
  // A running alarm is not moved, so the timeout counts from the packet that started it and later
  // packets cannot put it off.
  if (fec_alarm_->IsSet()) return;
  const Delta timeout = packet_generator_.GetFecTimeout(packet_number);
  if (timeout.IsInfinite()) return;
  fec_alarm_->Update(clock_->ApproximateNow().Add(timeout), kAlarmGranularity);
}

void QuicConnection::OnFecAlarm() { packet_generator_.OnFecTimeout(); }

// An alarm left running would make MaybeSetFecAlarm return early for the next group, which would
// then inherit this group's deadline.
void QuicConnection::OnResetFecGroup() {
  if (fec_alarm_->IsSet()) fec_alarm_->Cancel();
}

}  // namespace net
