/*
 * Drives a packet generator with writes, control frames, acks and alarms, and checks which packets
 * come out and what they hold. The fixture is itself the generator's delegate: it grants or
 * refuses packets, fills in ack and stop-waiting frames, and parses each serialized packet into a
 * list. Tests set the delegate's answers first, then call the generator, then compare the recorded
 * packets, notifier counts, closes and dropped groups. These records build up over a whole test,
 * so later expectations include earlier packets unless the list is cleared.
 */
#include "net/quic/connection/quic_packet_generator.h"

#include <gtest/gtest.h>

#include <limits>

#include "connection_under_test.h"
#include "support/hex.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

using namespace test;

// Does nothing when notified; the tests look only at how many notifiers a packet carries and who
// still holds a reference.
class AckDelegate : public QuicAckNotifier::DelegateInterface {
  void OnAckNotification(int, int, QuicTime::Delta) override {}
};

class PacketGenerator : public testing::Test, public QuicPacketGenerator::DelegateInterface {
 protected:
  // The limit counts all packets recorded so far, not further ones: after two packets, raising it
  // from 2 to 3 admits one more. Handshake data ignores it.
  bool ShouldGeneratePacket(HasRetransmittableData, IsHandshake handshake) override {
    return handshake == IS_HANDSHAKE || packets_.size() < packets_allowed_;
  }
  void PopulateAckFrame(QuicAckFrame* ack) override { *ack = AckOf(1); }
  // Returning false makes the generator send the ack without a stop-waiting frame.
  bool PopulateStopWaitingFrame(QuicStopWaitingFrame* stop_waiting) override {
    stop_waiting->least_unacked = 1;
    return knows_entropy_;
  }
  // Keeps the number of notifiers rather than the notifiers, so their references go when the
  // packet is destroyed. The bytes are copied into a string because the view does not own them.
  void OnSerializedPacket(SerializedPacket packet) override {
    packets_.push_back(parser_.Parse(packet.packet->AsStringPiece()));
    notifier_counts_.push_back(packet.notifiers.size());
    last_bytes_ = packet.packet->AsStringPiece();
  }
  void CloseConnection(QuicErrorCode error, bool) override { closes_.push_back(error); }
  void OnResetFecGroup() override { ++groups_dropped_; }

  // Starts at offset 1, so that the frame carries an offset field. The data dies on return, even
  // when batch mode leaves the frame in an open packet.
  QuicConsumedData Write(size_t size, QuicStreamId id = kStream,
                         FecProtection fec = MAY_FEC_PROTECT, bool carry_datagram = false) {
    std::string data(size, 'x');
    const iovec piece{data.data(), size};
    return generator_.ConsumeData(id, {&piece, 1, size}, 1, /*fin=*/false, fec, ack_delegate_.get(),
                                  carry_datagram);
  }

  Strings Frames() const {
    Strings frames;
    for (const ParsedPacket& packet : packets_) frames.push_back(packet.frames);
    return frames;
  }

  // What a protected packet holds at an offset of two bytes.
  // Less 3 bytes that a resend may need for a longer number.
  static constexpr size_t kProtectedDataPerPacket = 1350 - 12 - 12 - 7 - 3;

  // The random source and framer come before the generator, which is given their addresses, so
  // they are built first and destroyed last.
  ZeroRandom random_;
  QuicFramer framer_{QuicSupportedVersions(), QuicTime::Zero(), IS_SERVER};
  QuicPacketGenerator generator_{kConnectionId, &framer_, &random_, this};
  PacketParser parser_{IS_SERVER};
  scoped_refptr<AckDelegate> ack_delegate_;
  size_t packets_allowed_ = std::numeric_limits<size_t>::max();
  bool knows_entropy_ = true;

  std::vector<ParsedPacket> packets_;
  std::vector<size_t> notifier_counts_;
  std::string last_bytes_;
  std::vector<QuicErrorCode> closes_;
  int groups_dropped_ = 0;
};

// Asking twice for an ack still yields one. Outside batch mode a control frame leaves at once in
// its own packet.
TEST_F(PacketGenerator, BundlesInBatchModeOnly) {
  generator_.StartBatchOperations();
  generator_.SetShouldSendAck(true);
  generator_.SetShouldSendAck(true);
  Write(10);
  generator_.AddControlFrame(QuicBlockedFrame());
  EXPECT_TRUE(packets_.empty());
  generator_.FinishBatchOperations();
  generator_.AddControlFrame(QuicPingFrame());
  knows_entropy_ = false;
  generator_.SetShouldSendAck(true);
  EXPECT_EQ(Frames(), (Strings{"ack stop_waiting stream blocked", "ping", "ack"}));
}

// The flush sends although the delegate still refuses packets. The ack goes first, then the
// control frames from the last added to the first.
TEST_F(PacketGenerator, HeldFramesLeaveNewestFirstAndWithoutStopWaiting) {
  packets_allowed_ = 0;
  generator_.AddControlFrame(QuicBlockedFrame());
  generator_.AddControlFrame(QuicPingFrame());
  generator_.SetShouldSendAck(true);
  EXPECT_TRUE(packets_.empty());
  generator_.FlushAllQueuedFrames();
  EXPECT_EQ(Frames(), Strings{"ack ping blocked"});
}

TEST_F(PacketGenerator, CutsScatteredDataIntoFullPacketsWithFinOnTheLast) {
  std::string data(4000, '\0');
  FakeRandom().RandBytes(data.data(), data.size());
  // The pieces add up to 4000 bytes but the total says 3900, so the last 100 must stay unsent; the
  // empty null piece must be stepped over.
  const iovec pieces[] = {{&data[0], 100}, {nullptr, 0}, {&data[100], 2000}, {&data[2100], 1900}};
  const QuicIOVector iov{pieces, 4, 3900};
  const QuicConsumedData consumed =
      generator_.ConsumeData(kStream, iov, 0, /*fin=*/true, MAY_FEC_PROTECT, nullptr, false);
  EXPECT_EQ(consumed.bytes_consumed, 3900u);
  EXPECT_TRUE(consumed.fin_consumed);
  ASSERT_EQ(Frames(), (Strings{"stream", "stream", "fin"}));
  // Full but for the room that a resend's longer number may need.
  EXPECT_EQ(packets_[0].length, 1347u);
  EXPECT_EQ(packets_[1].length, 1347u);
  EXPECT_TRUE(packets_[0].stream_data + packets_[1].stream_data + packets_[2].stream_data ==
              data.substr(0, 3900));

  // A write without data is valid when it carries a fin. After the type byte come id 257 as 01 01
  // and offset 1000 as e8 03, low byte first, with no length field.
  EXPECT_TRUE(
      generator_.ConsumeData(257, {}, 1000, true, MAY_FEC_PROTECT, nullptr, false).fin_consumed);
  EXPECT_EQ(last_bytes_,
            FromHex("0c 0807060504030201 04  040000000000000000000000  00 c5 0101 e803"));
}

// Sweeps the space left behind the first frame. At 1295 bytes a little remains for what follows;
// 1329 exceeds the 1350 - 12 - 11 = 1327 left after protection and header, so that write must
// split. The sum of carried bytes shows that nothing is lost or sent twice.
TEST_F(PacketGenerator, FillsPacketsToTheByteWhateverPrecedesAFrame) {
  for (size_t size = 1295; size < 1330; ++size) {
    packets_.clear();
    generator_.StartBatchOperations();
    Write(size);
    generator_.AddControlFrame(QuicBlockedFrame());
    Write(50);
    generator_.FinishBatchOperations();
    size_t carried = 0;
    for (const ParsedPacket& packet : packets_) {
      EXPECT_LE(packet.length, 1350u);
      carried += packet.stream_data.size();
    }
    EXPECT_EQ(carried, size + 50);
  }
}

// The refused write must leave no notifier behind: the ping's packet carries none, and the fixture
// ends with the only reference.
TEST_F(PacketGenerator, AStoppedWriteNotifiesOnlyForWhatItSent) {
  ack_delegate_ = base::MakeRefCounted<AckDelegate>();
  packets_allowed_ = 2;
  const size_t consumed = Write(5000).bytes_consumed;
  EXPECT_EQ(consumed, packets_[0].stream_data.size() + packets_[1].stream_data.size());
  EXPECT_EQ(Write(10).bytes_consumed, 0u);
  packets_allowed_ = 3;
  generator_.AddControlFrame(QuicPingFrame());
  EXPECT_EQ(notifier_counts_, (std::vector<size_t>{1, 1, 0}));
  EXPECT_TRUE(ack_delegate_->HasOneRef());
}

// The open packet is flushed first and stays short. The handshake data and the datagram then each
// get a padded packet of their own, even with no packets allowed.
TEST_F(PacketGenerator, HandshakeDataAndDatagramsTravelAlonePaddedAndUnasked) {
  generator_.StartBatchOperations();
  Write(10);
  packets_allowed_ = 0;
  Write(10, kCryptoStreamId);
  Write(10, kStream, MAY_FEC_PROTECT, /*carry_datagram=*/true);
  ASSERT_EQ(Frames(), Strings(3, "stream"));
  EXPECT_LT(packets_[0].length, 100u);
  EXPECT_EQ(packets_[1].length, 1350u);
  EXPECT_EQ(packets_[2].length, 1350u);
}

// Groups hold ten data packets and one parity packet, so 25 packets of data split 10, 10 and 5.
// The small write becomes packet 28, the alarm sends parity as 29, and packet 30 is outside any
// group.
TEST_F(PacketGenerator, SendsParityAfterEachFullGroupAndOnTheAlarm) {
  Write(25 * kProtectedDataPerPacket, kStream, MUST_FEC_PROTECT);
  Write(10);  // Joins the open group.
  generator_.OnRttChange(Ms(4));
  // Packet 23 opens the third group, after parity packets 11 and 22. Only a group's first packet
  // sets the alarm, so 24 gets an infinite timeout.
  EXPECT_EQ(generator_.GetFecTimeout(23), Ms(5));
  EXPECT_TRUE(generator_.GetFecTimeout(24).IsInfinite());
  generator_.OnFecTimeout();
  Write(10);

  ASSERT_EQ(packets_.size(), 30u);
  for (const ParsedPacket& packet : packets_) {
    const QuicPacketNumber number = packet.number();
    EXPECT_EQ(packet.frames, number == 11 || number == 22 || number == 29 ? "fec" : "stream");
    EXPECT_EQ(packet.header.fec_group, number == 30 ? 0 : 1 + (number - 1) / 11 * 11) << number;
  }
}

// A window of 3 gives groups of two. Five data packets fill two groups, dropped without parity,
// and leave one packet in a third, whose parity the alarm sends.
TEST_F(PacketGenerator, TheAlarmPolicyDropsFullGroups) {
  generator_.set_fec_send_policy(FEC_ALARM_TRIGGER);
  generator_.OnCongestionWindowChange(3);  // Half a window, but never less than two.
  Write(5 * kProtectedDataPerPacket, kStream, MUST_FEC_PROTECT);
  EXPECT_EQ(groups_dropped_, 2);
  generator_.OnFecTimeout();
  EXPECT_EQ(Frames(), (Strings{"stream", "stream", "stream", "stream", "stream", "fec"}));
}

// A window of 4 gives groups of two, so the first write leaves its group half full. The new
// lengths wait until the next data packet and the parity have gone, and show first in the fourth
// packet.
TEST_F(PacketGenerator, LengthsChangeOnlyBetweenFecGroups) {
  generator_.OnCongestionWindowChange(4);
  Write(10, kStream, MUST_FEC_PROTECT);
  generator_.UpdateSequenceNumberLength(1, 300);
  generator_.SetMaxPacketLength(1200, /*force=*/false);
  Write(5000);
  ASSERT_EQ(packets_.at(2).frames, "fec");
  for (size_t i = 1; i < 4; ++i) {
    // Each full but for the room that a resend's number of 4 bytes may need.
    EXPECT_EQ(packets_[i].length, i < 3 ? 1347u : 1198u);
    EXPECT_EQ(packets_[i].header.public_header.packet_number_length, i < 3 ? 1 : 2);
  }
}

// Distance matters, not size: 70000 fits in 1 byte when 69990 is the least awaited, but takes 4
// when that is 1. Many packets in flight lengthen the number too, as 300 do at packet 10.
TEST_F(PacketGenerator, PacketNumbersGrowWithWhatIsOutstanding) {
  const struct {
    QuicPacketNumber last, least_awaited;
    QuicPacketCount in_flight;
    int length;
  } kCases[] = {{53, 1, 0, 1},    {54, 1, 0, 2},         {10, 1, 300, 2},
                {70000, 1, 0, 4}, {70000, 69990, 20, 1}, {1 << 30, 1, 0, 6}};
  for (const auto& c : kCases) {
    generator_.packet_number_reset(c.last);
    generator_.UpdateSequenceNumberLength(c.least_awaited, c.in_flight);
    generator_.AddControlFrame(QuicPingFrame());
    EXPECT_EQ(PacketNumberLengthFromFlags(last_bytes_[0]), c.length) << c.last;
  }
}

// The lengths that can be sent are 0, 1, 4 and 8 bytes; a request above 8 is cut to 8.
TEST_F(PacketGenerator, RoundsTheConnectionIdLengthUp) {
  for (const auto& [asked, sent] : {std::pair{0u, 0}, {1, 1}, {3, 4}, {5, 8}, {9, 8}}) {
    generator_.SetConnectionIdLength(asked);
    generator_.AddControlFrame(QuicPingFrame());
    EXPECT_EQ(ConnectionIdLengthFromFlags(last_bytes_[0]), sent);
  }
}

// The held frame and the open group's parity leave before the probe, so it shares a packet with
// nothing. Its length applies to that one packet, and the maximum is 1350 again afterwards.
TEST_F(PacketGenerator, AProbeAloneHasTheTargetLengthAndTheNotifier) {
  Write(10, kStream, MUST_FEC_PROTECT);
  packets_allowed_ = 0;
  generator_.AddControlFrame(QuicBlockedFrame());
  generator_.GenerateMtuDiscoveryPacket(1450, base::MakeRefCounted<AckDelegate>().get());
  ASSERT_EQ(Frames(), (Strings{"stream", "blocked", "fec", "ping"}));
  EXPECT_EQ(packets_[3].length, 1450u);
  EXPECT_EQ(notifier_counts_, (std::vector<size_t>{0, 0, 0, 1}));
  EXPECT_EQ(generator_.GetCurrentMaxPacketLength(), 1350u);
}

// Such a frame does not fit even an empty packet, so waiting for the next one would never end.
// Both the direct path and the flush close once and drop the frame.
TEST_F(PacketGenerator, AFrameLargerThanAPacketClosesInsteadOfLooping) {
  const QuicGoAwayFrame huge{QUIC_NO_ERROR, 0, std::string(2000, 'x')};
  generator_.AddControlFrame(huge);
  packets_allowed_ = 0;
  generator_.AddControlFrame(huge);
  generator_.FlushAllQueuedFrames();
  EXPECT_EQ(closes_, std::vector(2, QUIC_FAILED_TO_SERIALIZE_PACKET));
  EXPECT_FALSE(generator_.HasQueuedFrames());
  EXPECT_TRUE(packets_.empty());
}

TEST_F(PacketGenerator, AFailedSerialisationEndsTheWrite) {
  generator_.SetMaxPacketLength(2000, /*force=*/true);  // More than the packet buffer holds.
  // A single close shows that the write ended at the first failure; 10,000 bytes would need
  // several such packets.
  EXPECT_LT(Write(10'000, kCryptoStreamId).bytes_consumed, 2000u);
  EXPECT_EQ(closes_, std::vector{QUIC_FAILED_TO_SERIALIZE_PACKET});
  EXPECT_FALSE(generator_.HasQueuedFrames());

  // A flush that fills such a packet with held frames ends the same way.
  packets_allowed_ = 0;
  const QuicGoAwayFrame large{QUIC_NO_ERROR, 0, std::string(800, 'x')};
  // The third frame is still queued when the packet with the first two fails. The flush must drop
  // it too, adding just one close to the earlier one.
  for (int i = 0; i < 3; ++i) generator_.AddControlFrame(large);  // Two fill a packet.
  generator_.FlushAllQueuedFrames();
  EXPECT_EQ(closes_, std::vector(2, QUIC_FAILED_TO_SERIALIZE_PACKET));
  EXPECT_FALSE(generator_.HasQueuedFrames());
  EXPECT_TRUE(packets_.empty());
}

// Both sources start in the same state, so one predicts the other's draws. The cast comes before
// the shift because a bool would be promoted to int, too narrow for shifts up to 63.
TEST(RandomBoolSource, SpendsEachDrawFromTheLowestBitUp) {
  FakeRandom random, same;
  QuicRandomBoolSource source(&random);
  for (int draw = 0; draw < 2; ++draw) {
    uint64_t bits = 0;
    for (int bit = 0; bit < 64; ++bit) bits |= uint64_t{source.RandBool()} << bit;
    EXPECT_EQ(bits, same.RandUint64());
  }
}

}  // namespace
}  // namespace net
