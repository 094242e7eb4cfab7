/*
 * Checks the bookkeeping of sent packets under a fake clock that moves only where a test moves it,
 * so delays and round trips come out as exact numbers. The first fixture feeds the unacked-packet
 * map by hand. The second plays the connection around a whole manager: it numbers and writes
 * packets, builds acks from a largest number and a list of missing ones, jumps to the alarm's time
 * to fire it, and writes out what was queued. Most expectations follow from packet numbers, the
 * size given for a packet and the time that has passed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "net/quic/connection/quic_connection_stats.h"
#include "net/quic/crypto/crypto_handshake_message.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_config.h"
#include "net/quic/recovery/quic_ack_notifier.h"
#include "net/quic/recovery/quic_sent_packet_manager.h"
#include "support/allocations/allocation_counter.h"
#include "support/quic/fake_clock.h"

namespace net {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Pair;
using Delta = QuicTime::Delta;
using Numbers = std::vector<uint64_t>;

// Packets are reported at this size whatever they carry, so bytes in flight are the number of
// packets times 1200.
constexpr uint64_t kSize = 1200;
constexpr QuicStreamId kStream = 256;

constexpr Delta Ms(int64_t ms) { return Delta::FromMilliseconds(ms); }

// Has no frames of its own. It serves as a packet without data, and as the new packet of a
// retransmission, which takes over the frames of the old one.
SerializedPacket EmptyPacket(uint64_t number) {
  SerializedPacket packet;
  packet.packet_number = number;
  return packet;
}

SerializedPacket DataPacket(uint64_t number, QuicStreamId stream = kStream,
                            EncryptionLevel level = ENCRYPTION_NONE) {
  SerializedPacket packet = EmptyPacket(number);
  packet.retransmittable_frames = std::make_unique<RetransmittableFrames>(level);
  const QuicStreamFrame frame(stream, false, 0, "data");
  packet.retransmittable_frames->AddFrame(QuicFrame(&frame));
  return packet;
}

class UnackedPacketMapTest : public testing::Test {
 protected:
  void Send(uint64_t number) { Add(DataPacket(number), 0, NOT_RETRANSMISSION); }
  void Resend(uint64_t old_number, uint64_t number, TransmissionType type = LOSS_RETRANSMISSION) {
    // After an RTO the old transmission still counts as in flight; for the other types it leaves
    // first. The tests rely on this to keep an old number listed.
    if (type != RTO_RETRANSMISSION) map_.RemoveFromInFlight(old_number);
    Add(EmptyPacket(number), old_number, type);
  }
  void Add(SerializedPacket packet, uint64_t old_number, TransmissionType type) {
    map_.AddSentPacket(&packet, old_number, type, clock_.Now(), kSize, /*set_in_flight=*/true);
  }
  // A packet sent once has no list at all, so an empty result means that this number is the only
  // transmission left of its data.
  Numbers TransmissionsOf(uint64_t number) const {
    const auto& list = map_.GetTransmissionInfo(number).all_transmissions;
    return list ? *list : Numbers();
  }

  test::FakeClock clock_;
  // Declared before the map, which holds its address, so that it is destroyed after it.
  AckNotifierManager notifiers_;
  QuicUnackedPacketMap map_{&notifiers_};
};

TEST_F(UnackedPacketMapTest, FramesMoveToTheNewestTransmissionAndSettleTogether) {
  Send(3);
  // Packet 7 replaces 3 and takes its frames. Both stay unacked, since an ack of either would
  // settle the data.
  Resend(3, 7);
  EXPECT_EQ(map_.GetLeastUnacked(), 3u);
  EXPECT_EQ(map_.GetNumUnackedPacketsDebugOnly(), 2u);
  EXPECT_THAT(TransmissionsOf(3), ElementsAre(3, 7));
  EXPECT_FALSE(map_.HasRetransmittableFrames(3));
  EXPECT_TRUE(map_.HasRetransmittableFrames(7));

  map_.IncreaseLargestObserved(7);
  map_.RemoveFromInFlight(7);
  map_.RemoveRetransmittability(7);
  // Packet 7 has now been observed, is out of flight and has no frames. Clearing it takes 3 along,
  // though nothing was done to 3 itself.
  map_.RemoveObsoletePackets();
  EXPECT_FALSE(map_.HasUnackedPackets());
  // With nothing unacked, the least unacked number is one past the largest sent, here 7 + 1.
  EXPECT_EQ(map_.GetLeastUnacked(), 8u);
  EXPECT_FALSE(map_.GetLastPacketSentTime().IsInitialized());
}

TEST_F(UnackedPacketMapTest, AResendOfEverythingMakesTheOldTransmissionsUnackable) {
  Send(1);
  Resend(1, 2);
  // Unlike a loss, this type forgets the earlier transmissions: 1 and 2 go at once, and 3 stands
  // alone without a list.
  Resend(2, 3, ALL_UNACKED_RETRANSMISSION);
  EXPECT_EQ(map_.GetLeastUnacked(), 3u);
  EXPECT_THAT(TransmissionsOf(3), IsEmpty());
  EXPECT_TRUE(map_.HasRetransmittableFrames(3));
}

TEST_F(UnackedPacketMapTest, KeepsOneOldTransmissionAndThoseInFlight) {
  Send(3);
  Resend(3, 7, RTO_RETRANSMISSION);
  map_.IncreaseLargestObserved(8);
  Resend(7, 9);
  // 3 stays because the RTO left it in flight, and 7 stays although it was taken out of flight
  // when 9 replaced it.
  EXPECT_THAT(TransmissionsOf(9), ElementsAre(3, 7, 9));
  map_.RemoveFromInFlight(3);
  Resend(9, 10);
  // 3 is no longer in flight, so this resend drops it. 7 and 9 are out of flight too, yet stay
  // beside 10.
  EXPECT_THAT(TransmissionsOf(10), ElementsAre(7, 9, 10));
  EXPECT_EQ(map_.GetLeastUnacked(), 7u);

  map_.IncreaseLargestObserved(10);
  map_.ClearAllPreviousRetransmissions();
  EXPECT_EQ(map_.GetLeastUnacked(), 10u);
  EXPECT_THAT(TransmissionsOf(10), IsEmpty());
}

// What became of one notifier's delegate.
struct Notifications {
  // The packets and bytes that had to be retransmitted, one pair for each call: (1, 1200) after
  // one resend, (0, 0) after none.
  std::vector<std::pair<int, int>> calls;
  bool delegate_freed = false;
  // Runs inside the delegate's call, while the manager is still handling the ack, so it can call
  // back into the manager.
  std::function<void()> on_call;
};

// Writes to a record outside itself, so that a test can still read what happened after the
// delegate is gone. The record must outlive it.
class RecordingDelegate : public QuicAckNotifier::DelegateInterface {
 public:
  explicit RecordingDelegate(Notifications* record) : record_(record) {}
  ~RecordingDelegate() override { record_->delegate_freed = true; }

  void OnAckNotification(int packets, int bytes, Delta) override {
    record_->calls.emplace_back(packets, bytes);
    if (record_->on_call) record_->on_call();
  }

 private:
  Notifications* const record_;
};

// Plays the connection's part, and numbers the packets from 1.
class SentPacketsTest : public testing::Test {
 protected:
  SentPacketsTest() { StartOver(); }

  // Replaces the manager and restarts the numbering, but keeps the clock, the statistics and the
  // notifications. A test that loops over cases therefore sees statistics summed over its rounds.
  void StartOver() {
    manager_ = std::make_unique<QuicSentPacketManager>(IS_SERVER, &clock_, &stats_, kCubic, kNack,
                                                       /*is_secure=*/true);
    last_sent_ = 0;
  }
  // Hands the options over as if the peer had sent them. Even an empty list has an effect, since
  // configuring turns pacing on.
  void Configure(const QuicTagVector& options) {
    QuicConfig config;
    config.SetInitialReceivedConnectionOptions(options);
    manager_->SetFromConfig(config);
  }

  // Returns whether the packet counts as in flight: true for data and FEC packets, false for one
  // that carries neither. An old number of 0 means a first transmission.
  bool Write(SerializedPacket packet, uint64_t old_number = 0,
             TransmissionType type = NOT_RETRANSMISSION) {
    manager_->OnSerializedPacket(packet);
    // A retransmission arrives here without frames, so its old number must also mark it as
    // carrying data.
    const bool has_data = old_number != 0 || packet.retransmittable_frames;
    return manager_->OnPacketSent(&packet, old_number, clock_.Now(), kSize, type,
                                  has_data ? HAS_RETRANSMITTABLE_DATA : NO_RETRANSMITTABLE_DATA);
  }
  void Send(int count, QuicStreamId stream = kStream, EncryptionLevel level = ENCRYPTION_NONE) {
    for (int i = 0; i < count; ++i) Write(DataPacket(++last_sent_, stream, level));
  }
  // The packets share one notifier, so its delegate hears once about all of them, not once for
  // each packet.
  void SendWatched(int count, Notifications* record) {
    const auto notifier =
        std::make_shared<QuicAckNotifier>(base::MakeRefCounted<RecordingDelegate>(record).get());
    for (int i = 0; i < count; ++i) {
      SerializedPacket packet = DataPacket(++last_sent_);
      packet.notifiers.push_back(notifier);
      Write(std::move(packet));
    }
  }
  void SendFec() {
    SerializedPacket packet = EmptyPacket(++last_sent_);
    packet.is_fec_packet = true;
    EXPECT_TRUE(Write(std::move(packet)));
  }
  // Writes the queue out, and returns the numbers of the packets that were replaced.
  Numbers Resend() {
    Numbers replaced;
    while (manager_->HasPendingRetransmissions()) {
      // Held by value, because the write below takes this entry off the queue. That removal is
      // also what ends the loop.
      const auto pending = manager_->NextPendingRetransmission();
      replaced.push_back(pending.packet_number);
      Write(EmptyPacket(++last_sent_), pending.packet_number, pending.transmission_type);
    }
    return replaced;
  }

  // Moves the clock first, so the ack arrives that much later. Numbers up to the largest that are
  // not listed as missing count as received, so a later ack has to list again what is still
  // missing.
  void AckAfter(int64_t ms, uint64_t largest, const Numbers& missing = {},
                const PacketNumberSet& revived = {}, bool truncated = false) {
    clock_.AdvanceTime(Ms(ms));
    QuicAckFrame ack;
    ack.largest_observed = largest;
    ack.is_truncated = truncated;
    for (uint64_t number : missing) ack.missing_packets.Add(number);
    ack.revived_packets = revived;
    manager_->OnIncomingAck(ack, clock_.Now(), /*connection_id=*/1, /*layer=*/1);
  }

  // Time left from now, or -1 where no alarm is set.
  int64_t AlarmInMs() const {
    const QuicTime alarm = manager_->GetRetransmissionTime();
    return alarm.IsInitialized() ? (alarm - clock_.Now()).ToMilliseconds() : -1;
  }
  // Needs an alarm to be set, and lands exactly on its deadline.
  void FireAlarm() {
    clock_.AdvanceTo(manager_->GetRetransmissionTime());
    manager_->OnRetransmissionTimeout();
  }
  Numbers FireAlarmAndResend() {
    FireAlarm();
    // The alarm for a tail loss probe queues nothing by itself; the probe has to be asked for.
    // After an RTO, a loss or a handshake time-out the queue already holds the packets.
    if (!manager_->HasPendingRetransmissions()) manager_->MaybeRetransmitTailLossProbe();
    return Resend();
  }
  // False both when the window is full and when pacing asks for a wait.
  bool MaySend() {
    return manager_->TimeUntilSend(clock_.Now(), HAS_RETRANSMITTABLE_DATA).IsZero();
  }
  // Counted in segments of 1460 bytes, not in packets of kSize: the initial 32 segments are 46,720
  // bytes, which 39 packets of 1200 bytes fill.
  uint64_t window() const { return manager_->GetCongestionWindowInTcpMss(); }

  test::FakeClock clock_;
  QuicConnectionStats stats_;
  // Declared before the manager, like the clock and the statistics, because destroying the manager
  // can free a delegate that still writes here.
  Notifications notified_;
  std::unique_ptr<QuicSentPacketManager> manager_;
  uint64_t last_sent_ = 0;
};

TEST_F(SentPacketsTest, AnAckSettlesPacketsAndTellsTheConnection) {
  struct Visitor : QuicSentPacketManager::NetworkChangeVisitor {
    void OnCongestionWindowChange() override { events += "window "; }
    void OnRttChange() override { events += "rtt "; }
    std::string events;
  } visitor;
  manager_->set_network_change_visitor(&visitor);
  Send(30);
  // Packet 31 has neither data nor FEC, so it uses a number but no room in the window.
  EXPECT_FALSE(Write(EmptyPacket(++last_sent_)));
  EXPECT_EQ(manager_->bytes_in_flight(), 30 * kSize);

  AckAfter(40, 3, {2});
  // The same ack again settles nothing new: the visitor hears nothing more, and the round trip
  // stays at 40 ms instead of becoming 45.
  AckAfter(5, 3, {2});
  EXPECT_EQ(visitor.events, "rtt window ");
  EXPECT_EQ(manager_->GetRttStats()->latest_rtt(), Ms(40));
  EXPECT_EQ(manager_->bytes_in_flight(), 28 * kSize);
  EXPECT_EQ(manager_->GetLeastUnacked(), 2u);
  EXPECT_EQ(manager_->least_packet_awaited_by_peer(), 2u);
  // One segment more for each of the two packets acked, 1 and 3: 32 + 2.
  EXPECT_EQ(window(), 34u);

  AckAfter(0, 31);
  EXPECT_FALSE(manager_->HasUnackedPackets());
  EXPECT_EQ(manager_->least_packet_awaited_by_peer(), 32u);
  EXPECT_EQ(AlarmInMs(), -1);
}

TEST_F(SentPacketsTest, ThreeNacksLoseAPacketAndHandshakeDataIsResentFirst) {
  Send(1);
  SendFec();
  Send(1, kCryptoStreamId);
  Send(10);
  // Packets 1, 2 and 3 lie at least three below 6 and are lost, while 4 is only two below. Of 13
  // packets, two are acked and three lost, which leaves 8 in flight.
  AckAfter(40, 6, {1, 2, 3, 4});
  EXPECT_EQ(stats_.packets_lost, 3u);
  EXPECT_EQ(window(), 27u);
  EXPECT_EQ(manager_->bytes_in_flight(), 8 * kSize);
  EXPECT_EQ(manager_->NextPendingRetransmission().transmission_type, LOSS_RETRANSMISSION);
  // The FEC packet 2 counts as lost but has nothing to resend. Packet 3 carries handshake data and
  // so goes ahead of 1.
  EXPECT_THAT(Resend(), ElementsAre(3, 1));
}

TEST_F(SentPacketsTest, APacketSentOverARoundTripBeforeAnAckedOneIsLost) {
  // The round trip is 100 ms in both rounds. Packet 1 has a single nack, so only the gap decides:
  // 100 ms is not over a round trip, 101 ms is.
  for (const auto& [gap_ms, lost] : {std::pair{100, false}, {101, true}}) {
    StartOver();
    Send(1);
    clock_.AdvanceTime(Ms(gap_ms));
    Send(2);
    AckAfter(100, 2, {1});
    EXPECT_EQ(manager_->HasPendingRetransmissions(), lost);
  }
}

TEST_F(SentPacketsTest, AnAckOfTheLastPacketStartsTheLossTimerForDataOnly) {
  // The timer runs for 1.25 round trips from sending: 50 ms for 40, of which 10 are left. For 2 ms
  // that would be 2.5, which is raised to 5 and leaves 3.
  for (const auto& [rtt_ms, alarm_ms] : {std::pair{40, 10}, {2, 3}}) {
    StartOver();
    SendFec();
    Send(2);
    AckAfter(rtt_ms, 3, {1, 2});
    EXPECT_EQ(manager_->GetRetransmissionMode(), QuicSentPacketManager::LOSS_MODE);
    EXPECT_EQ(AlarmInMs(), alarm_ms);
    EXPECT_THAT(FireAlarmAndResend(), ElementsAre(2));
    EXPECT_EQ(window(), 27u);
  }
  EXPECT_EQ(stats_.loss_timeout_count, 2u);
  // One for each round, as the statistics outlast StartOver. The FEC packet is not among them.
  EXPECT_EQ(stats_.packets_lost, 2u);
}

TEST_F(SentPacketsTest, TimeBasedDetectionIgnoresNacksAndUsesTheLargerRtt) {
  Configure({kTIME});
  Send(10);
  AckAfter(80, 1);
  AckAfter(40, 9, {2});
  EXPECT_FALSE(manager_->HasPendingRetransmissions());
  // The latest round trip, 120 ms, is larger than the smoothed one of 85 ms. 1.25 × 120 gives 150
  // ms from sending, and 120 have passed. Seven nacks alone did not lose packet 2.
  EXPECT_EQ(AlarmInMs(), 150 - 120);
  EXPECT_THAT(FireAlarmAndResend(), ElementsAre(2));
  EXPECT_EQ(LossDetectionInterface::Create(static_cast<LossDetectionType>(2)), nullptr);
}

TEST_F(SentPacketsTest, ANotifierIsCalledOnceWithItsRetransmissions) {
  Send(4);
  SendWatched(2, &notified_);
  Send(2);
  // Packet 6 is only two below 8, so it waits for the loss timer and is then resent as 9.
  AckAfter(40, 8, {6});
  EXPECT_THAT(FireAlarmAndResend(), ElementsAre(6));
  EXPECT_THAT(notified_.calls, IsEmpty());
  AckAfter(40, 9, {6});
  // The original 6 turns up as well, after 9 has settled its data, and must not cause a second
  // call.
  AckAfter(1, 9);
  EXPECT_THAT(notified_.calls, ElementsAre(Pair(1, 1200)));
  EXPECT_TRUE(notified_.delegate_freed);
}

TEST_F(SentPacketsTest, AnAbandonedNotifierIsFreedWithoutACall) {
  SendWatched(1, &notified_);
  Send(3, kStream + 2);
  manager_->CancelRetransmissionsForStream(kStream);
  EXPECT_FALSE(manager_->HasUnackedFromStream(kStream));
  EXPECT_TRUE(manager_->HasUnackedFromStream(kStream + 2));
  // Packet 1 is lost on three nacks, but its data was cancelled, so nothing will ever deliver it
  // and the notifier is let go.
  AckAfter(40, 4, {1});
  EXPECT_TRUE(notified_.delegate_freed);

  notified_.delegate_freed = false;
  SendWatched(2, &notified_);
  manager_.reset();
  EXPECT_TRUE(notified_.delegate_freed);
  EXPECT_THAT(notified_.calls, IsEmpty());
}

TEST_F(SentPacketsTest, ADelegateMaySendInTheMiddleOfAnAck) {
  SendWatched(1, &notified_);
  Send(9);
  // Both 1 and 2 are lost and queued. The next ack reports 1 as received after all, so the
  // delegate finds only 2 left to resend.
  AckAfter(40, 5, {1, 2});
  notified_.on_call = [this] {
    EXPECT_THAT(Resend(), ElementsAre(2));
    Send(100);
  };
  AckAfter(1, 10, {2});
  EXPECT_EQ(notified_.calls.size(), 1u);
  // The resent packet and the 100 new ones. Sending this many during an ack makes the records grow
  // while the manager is still working on them.
  EXPECT_EQ(manager_->bytes_in_flight(), 101 * kSize);
}

TEST_F(SentPacketsTest, ARevivedPacketCountsAsDeliveredButStillAsLost) {
  SendWatched(1, &notified_);
  Send(3);
  AckAfter(40, 4, {1}, {1});
  EXPECT_THAT(notified_.calls, ElementsAre(Pair(0, 0)));
  EXPECT_FALSE(manager_->HasPendingRetransmissions());
  EXPECT_EQ(stats_.packets_lost, 1u);
}

TEST_F(SentPacketsTest, HandshakeTimeoutsDoubleAndALateAckMakesThemSpurious) {
  Send(1, kCryptoStreamId);
  for (int64_t expected_ms : {150, 300}) {
    EXPECT_EQ(AlarmInMs(), expected_ms);
    EXPECT_EQ(FireAlarmAndResend().size(), 1u);
  }
  EXPECT_EQ(AlarmInMs(), 600);
  EXPECT_EQ(stats_.crypto_retransmit_count, 2u);

  // The very first transmission arrived, so both resends were needless, and none of the three
  // stays in flight.
  AckAfter(1, 1);
  EXPECT_EQ(stats_.packets_spuriously_retransmitted, 2u);
  EXPECT_EQ(stats_.bytes_spuriously_retransmitted, 2 * kSize);
  EXPECT_FALSE(manager_->HasInFlightPackets());
}

TEST_F(SentPacketsTest, TheHandshakeDelayNeverWrapsAround) {
  Send(1, kCryptoStreamId);
  // Seventy doublings are more than 64 bits can hold, so the delay must stop growing instead of
  // wrapping to a smaller value.
  for (int i = 0; i < 70; ++i) {
    const Delta before = manager_->GetCryptoRetransmissionDelay();
    manager_->OnRetransmissionTimeout();
    Resend();
    ASSERT_GE(manager_->GetCryptoRetransmissionDelay(), before);
  }
}

TEST_F(SentPacketsTest, AHandshakeTimeoutLetsOutAHelloThatCongestionHoldsBack) {
  Send(1, kCryptoStreamId);
  Send(40);
  AckAfter(40, 4, {1});
  // Packet 1 was lost on 4 - 1 = 3 nacks and is queued. These five bring the 37 in flight to 42,
  // or 50,400 bytes, more than even the initial window.
  Send(5);
  ASSERT_FALSE(MaySend());
  FireAlarm();
  EXPECT_TRUE(MaySend());
  EXPECT_THAT(Resend(), ElementsAre(1));
  // The time-out lets one packet past the full window, and the hello has used that up.
  EXPECT_FALSE(MaySend());
  EXPECT_GT(AlarmInMs(), 0);
}

TEST_F(SentPacketsTest, TwoProbesComeBeforeRtosThatDoubleUpToAMinute) {
  manager_->SetHandshakeConfirmed();
  Send(1, kCryptoStreamId);
  EXPECT_EQ(AlarmInMs(), 250);
  Send(4);
  for (uint64_t oldest : {1, 2}) {
    EXPECT_EQ(AlarmInMs(), 200);
    EXPECT_THAT(FireAlarmAndResend(), ElementsAre(oldest));
  }
  uint64_t oldest = 3;
  // Each RTO doubles the last delay. The eighth would be 500 × 128 = 64,000 ms, which is held at
  // 60,000, as is the one after it.
  for (int64_t expected_ms : {500, 1000, 2000, 4000, 8000, 16'000, 32'000, 60'000, 60'000}) {
    EXPECT_EQ(AlarmInMs(), expected_ms);
    EXPECT_THAT(FireAlarmAndResend(), testing::UnorderedElementsAre(oldest, oldest + 1));
    oldest += 2;
  }
  EXPECT_EQ(stats_.tlp_count, 2u);
  EXPECT_EQ(stats_.rto_count, 9u);
  // Probes and RTOs leave the old transmissions in flight, so all 5 + 2 + 9 × 2 = 25 packets still
  // count.
  EXPECT_EQ(manager_->bytes_in_flight(), last_sent_ * kSize);
}

TEST_F(SentPacketsTest, NewDataServesAsTheProbeWhateverTheWindow) {
  Configure({kTLPR});
  Send(40);
  ASSERT_FALSE(MaySend());
  EXPECT_EQ(AlarmInMs(), 50);
  FireAlarm();
  EXPECT_TRUE(MaySend());
  // No alarm runs while the probe is owed; sending the new packet pays for it and sets the next
  // one.
  EXPECT_EQ(AlarmInMs(), -1);
  Send(1);
  EXPECT_FALSE(manager_->MaybeRetransmitTailLossProbe());
  EXPECT_FALSE(MaySend());
  EXPECT_EQ(AlarmInMs(), 200);
}

// There is nothing to resend here, so without this the packet would hold its share of the window
// for good.
TEST_F(SentPacketsTest, AnRtoFreesTheWindowOfPacketsWithoutData) {
  SendFec();
  EXPECT_EQ(manager_->GetRetransmissionMode(), QuicSentPacketManager::RTO_MODE);
  FireAlarm();
  EXPECT_FALSE(manager_->HasInFlightPackets());
}

TEST_F(SentPacketsTest, TheNextAckDecidesWhetherAnRtoCutsTheWindow) {
  const struct {
    QuicTagVector options;
    uint64_t largest;
    Numbers missing;
    uint64_t window, threshold;
    // An ack of the original 2 shows the RTO to be needless: the window stays, and the smoothed
    // round trip jumps to the 200 ms sample, where the usual one-eighth weight would give 42.5. An
    // ack of 7, the resent 2, confirms the RTO: the window falls to 2 and the threshold to half of
    // 32, or, with kNRTO, both fall to 27 as after a loss.
    int64_t srtt_ms;
  } kCases[] = {{{kNTLP}, 2, {}, 32, 215, 200},
                {{kNTLP}, 7, {2, 3, 4, 5, 6}, 2, 16, 20},
                {{kNTLP, kNRTO}, 7, {2, 3, 4, 5, 6}, 27, 27, 20}};
  for (const auto& c : kCases) {
    StartOver();
    Configure(c.options);
    Send(1);
    AckAfter(20, 1);
    Send(5);
    EXPECT_EQ(AlarmInMs(), 200);
    EXPECT_THAT(FireAlarmAndResend(), ElementsAre(2, 3));
    AckAfter(c.missing.empty() ? 0 : 20, c.largest, c.missing);
    EXPECT_EQ(window(), c.window);
    EXPECT_EQ(manager_->GetSlowStartThresholdInTcpMss(), c.threshold);
    EXPECT_EQ(manager_->GetRttStats()->smoothed_rtt(), Ms(c.srtt_ms));
    EXPECT_EQ(manager_->HasPendingRetransmissions(), !c.missing.empty());
  }
}

TEST_F(SentPacketsTest, ATruncatedAckLeavesTheRunOfTimeoutsOpen) {
  Configure({kNTLP});
  Send(1);
  AckAfter(20, 1);
  Send(5);
  EXPECT_THAT(FireAlarmAndResend(), ElementsAre(2, 3));
  // The same ack in full would confirm the RTO, but a truncated one decides nothing, so window and
  // threshold stay until the next full ack.
  AckAfter(20, 7, {2, 3, 4, 5, 6}, {}, /*truncated=*/true);
  EXPECT_EQ(window(), 32u);
  EXPECT_EQ(manager_->GetSlowStartThresholdInTcpMss(), 215u);
  // 20 ms + 4 × 7.5 ms is raised to 200 ms, and the back-off of the first RTO still holds.
  EXPECT_EQ(AlarmInMs(), 400 - 20);

  AckAfter(1, 8, {2, 3, 4, 5, 6});
  EXPECT_EQ(window(), 2u);
  EXPECT_EQ(manager_->GetSlowStartThresholdInTcpMss(), 16u);
}

TEST_F(SentPacketsTest, SettlingWhatATimeoutQueuedLeavesTheNextPacketAnAlarm) {
  const std::function<void()> kWaysToSettle[] = {
      [this] { AckAfter(1, 2); }, [this] { manager_->CancelRetransmissionsForStream(kStream); },
      [this] { manager_->NeuterUnencryptedPackets(); },
      [this] { manager_->reset_least_unacked_number(3); }};
  for (const auto& settle : kWaysToSettle) {
    StartOver();
    Configure({kNTLP});
    Send(2);
    FireAlarm();
    settle();
    EXPECT_FALSE(manager_->HasPendingRetransmissions());
    Send(1);
    EXPECT_GT(AlarmInMs(), 0);
  }
}

TEST_F(SentPacketsTest, ResendsOrNeutersByEncryptionLevel) {
  Send(1, kStream, ENCRYPTION_NONE);
  Send(1, kStream, ENCRYPTION_INITIAL);
  SendFec();
  Send(1, kStream, ENCRYPTION_FORWARD_SECURE);
  manager_->RetransmitUnackedPackets(ALL_INITIAL_RETRANSMISSION);
  EXPECT_EQ(manager_->bytes_in_flight(), 2 * kSize);
  EXPECT_THAT(Resend(), ElementsAre(2));

  manager_->RetransmitUnackedPackets(ALL_UNACKED_RETRANSMISSION);
  // Packet 5 now carries the data of 2. Everything unacked is queued, and neutering then removes
  // 1, the one packet sent without encryption.
  manager_->NeuterUnencryptedPackets();
  EXPECT_THAT(Resend(), ElementsAre(4, 5));
  EXPECT_EQ(stats_.packets_lost, 0u);
}

TEST_F(SentPacketsTest, ARestartLeavesNothingOfTheOldNumbering) {
  SendWatched(1, &notified_);
  Send(2, kCryptoStreamId);
  FireAlarm();
  manager_->reset_least_unacked_number(200'001);
  EXPECT_FALSE(manager_->HasInFlightPackets());
  EXPECT_FALSE(manager_->HasPendingRetransmissions());
  EXPECT_TRUE(notified_.delegate_freed);
  // One below the new start, so that none of the old numbers can count as newly observed.
  EXPECT_EQ(manager_->largest_observed(), 200'000u);
  EXPECT_EQ(manager_->least_packet_awaited_by_peer(), 1u);

  // The fixture numbers the packets itself, so it has to follow the manager to the new start.
  last_sent_ = 200'000;
  Send(1);
  EXPECT_EQ(manager_->GetLeastUnacked(), 200'001u);
  EXPECT_EQ(AlarmInMs(), 250);
  AckAfter(30, 200'001);
  EXPECT_EQ(manager_->GetRttStats()->latest_rtt(), Ms(30));
  EXPECT_FALSE(manager_->HasUnackedPackets());
}

TEST_F(SentPacketsTest, OptionsChooseTheSenderAndItsCut) {
  const struct {
    QuicTagVector options;
    // Counting in bytes keeps the fraction that whole segments drop: 46,720 × 0.85 = 39,712,
    // against 27 × 1460 = 39,420. With k1CON the factor is 0.7, giving 22 segments or 32,704
    // bytes.
    uint64_t bytes_after_loss;
  } kCases[] = {{{kTBBR}, 27 * 1460}, {{kBYTE}, 39'712},    {{kRENO, kBYTE, k1CON}, 32'704},
                {{k1CON}, 22 * 1460}, {{kNCON}, 30 * 1460}, {{kIW10}, 8 * 1460}};
  for (const auto& c : kCases) {
    StartOver();
    Configure(c.options);
    manager_->SetNumOpenStreams(50);
    Send(4);
    AckAfter(40, 4, {1});
    EXPECT_EQ(manager_->GetCongestionWindowInBytes(), c.bytes_after_loss);
  }
}

TEST_F(SentPacketsTest, ConfiguringTurnsPacingOn) {
  Configure({});
  while (MaySend()) Send(1);
  // 11 packets are 13,200 bytes, far below the window, so it is pacing that stops the loop. The
  // finite wait checked next confirms it.
  EXPECT_EQ(last_sent_, 11u);
  EXPECT_FALSE(manager_->TimeUntilSend(clock_.Now(), HAS_RETRANSMITTABLE_DATA).IsInfinite());
}

// Records are found by their number's place in one ring, so a steady flow costs no allocation.
TEST_F(SentPacketsTest, SendingAndAckingAtASteadyDepthAllocatesNothing) {
  constexpr uint64_t kDepth = 20;
  constexpr uint64_t kPackets = 1000;
  Configure({});
  std::vector<SerializedPacket> packets;
  // Built ahead, so that their own allocations fall outside the counted part.
  for (uint64_t number = 1; number <= kPackets; ++number) packets.push_back(DataPacket(number));
  QuicAckFrame ack;
  size_t allocations_while_steady = 0;

  for (uint64_t number = 1; number <= kPackets; ++number) {
    std::optional<test::AllocationCounter> allocations;
    // The first 80 packets are left out, which gives the containers time to reach their lasting
    // size.
    if (number > 4 * kDepth) allocations.emplace();
    clock_.AdvanceTime(Ms(1));
    SerializedPacket& packet = packets[number - 1];
    manager_->OnSerializedPacket(packet);
    manager_->TimeUntilSend(clock_.Now(), HAS_RETRANSMITTABLE_DATA);
    manager_->OnPacketSent(&packet, 0, clock_.Now(), kSize, NOT_RETRANSMISSION,
                           HAS_RETRANSMITTABLE_DATA);
    if (number > kDepth) {
      ack.largest_observed = number - kDepth;
      manager_->OnIncomingAck(ack, clock_.Now(), /*connection_id=*/1, /*layer=*/1);
    }
    EXPECT_TRUE(manager_->GetRetransmissionTime().IsInitialized());
    if (allocations) allocations_while_steady += allocations->count();
  }
  EXPECT_EQ(allocations_while_steady, 0u);
  EXPECT_EQ(manager_->GetLeastUnacked(), kPackets - kDepth + 1);
  // One packet goes out each millisecond and is acked 20 packets later.
  EXPECT_EQ(manager_->GetRttStats()->latest_rtt(), Ms(kDepth));
  EXPECT_EQ(stats_.packets_lost, 0u);
}

TEST_F(SentPacketsTest, ThePeersRttAndBufferAreClamped) {
  const struct {
    uint32_t rtt_us, buffer;
    int64_t initial_rtt_us;
    uint64_t max_window;
  } kCases[] = {{5000, 100, 10'000, 6}, {20'000'000, 524'288, 15'000'000, 201}, {0, 0, 70'000, 6}};
  for (const auto& c : kCases) {
    StartOver();
    QuicConfig peer;
    peer.SetInitialRoundTripTimeUsToSend(c.rtt_us);
    peer.SetSocketReceiveBufferToSend(c.buffer);
    peer.SetConnectionOptionsToSend({kIW03});
    CryptoHandshakeMessage hello;
    peer.ToHandshakeMessage(&hello);
    QuicConfig config;
    config.SetInitialRoundTripTimeUsToSend(70'000);
    std::string details;
    ASSERT_EQ(config.ProcessPeerHello(hello, CLIENT, &details), QUIC_NO_ERROR) << details;
    manager_->SetFromConfig(config);
    EXPECT_EQ(manager_->GetRttStats()->initial_rtt_us(), c.initial_rtt_us);

    // Enough acked packets to grow the small first window until the limit from the peer's buffer
    // stops it.
    Send(300);
    AckAfter(40, 300);
    EXPECT_EQ(window(), c.max_window);
  }
}

// Whatever order losses, acks, time-outs and cancellations come in, no check fails, and packets
// in flight always have an alarm.
TEST_F(SentPacketsTest, SurvivesArbitraryValidAcks) {
  // A fixed seed with plain remainders gives the same run everywhere.
  std::mt19937 random(11);
  std::set<uint64_t> missing;
  uint64_t largest = 0;
  for (int step = 0; step < 20'000; ++step) {
    switch (random() % 8) {
      case 0:
        Send(1 + random() % 4, random() % 10 == 0 ? kCryptoStreamId : kStream + random() % 3);
        break;
      case 1:
        SendFec();
        break;
      case 2:
        if (random() % 10 == 0) manager_->CancelRetransmissionsForStream(kStream);
        break;
      case 3:
        if (AlarmInMs() >= 0) FireAlarm();
        if (random() % 2 == 0 && !manager_->HasPendingRetransmissions()) {
          manager_->MaybeRetransmitTailLossProbe();
        }
        break;
      case 4:
        Resend();
        break;
      default:
        // Numbers only ever leave this set or join it above the old largest, so a packet once
        // reported received is never reported missing later.
        std::erase_if(missing, [&](uint64_t) { return random() % 4 == 0; });
        // The + 1 lets the ack reach the last packet sent, and avoids a remainder by zero when
        // everything sent has been observed.
        for (uint64_t up_to = largest + random() % (last_sent_ - largest + 1); largest < up_to;) {
          ++largest;
          if (random() % 3 == 0) missing.insert(largest);
        }
        AckAfter(1 + random() % 20, largest, Numbers(missing.begin(), missing.end()));
        // A queued retransmission is due to be written at once, so an alarm is required only when
        // the queue is empty.
        if (manager_->HasInFlightPackets() && !manager_->HasPendingRetransmissions()) {
          ASSERT_TRUE(manager_->GetRetransmissionTime().IsInitialized()) << step;
        }
    }
  }
  // Writes out what is still queued, so that the last ack, with nothing missing, covers all the
  // data and must leave nothing behind.
  Resend();
  AckAfter(1, last_sent_);
  EXPECT_FALSE(manager_->HasUnackedPackets());
  EXPECT_EQ(manager_->bytes_in_flight(), 0u);
}

}  // namespace
}  // namespace net
