/*
 * Pins the wire format of QUIC frames byte by byte and checks how an ack shrinks to fit a given
 * room. ExpectFormat holds the size rule, the writer and the reader to one hex string, while
 * SendAck writes an ack into limited room and leaves what was read back in ack_. One framer serves
 * a whole test, so a version or an ack timestamp from one step affects the next.
 */
#include "net/quic/framing/framer_fixture.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

using test::FromHex;
using test::ToHex;
using Delta = QuicTime::Delta;

class FrameFormatTest : public FramerTest {
 protected:
  static QuicAckFrame Ack(QuicPacketNumber largest, std::vector<QuicPacketNumber> missing = {}) {
    QuicAckFrame ack;
    ack.entropy_hash = 0xEE;
    ack.largest_observed = largest;
    for (QuicPacketNumber number : missing) ack.missing_packets.Add(number);
    return ack;
  }

  static QuicTime After(int64_t micros) { return kCreation + Delta::FromMicroseconds(micros); }

  // Checks the writer, the size rule and the reader against the same bytes, and that no shorter
  // input parses.
  void ExpectFormat(const auto& record, std::string_view hex, QuicErrorCode error_when_cut) {
    SCOPED_TRACE(hex);
    const QuicFrame frame(&record);
    const QuicPingFrame ping;
    const std::string bytes = FromHex(hex);
    const size_t size =
        framer_->ComputeFrameLength(frame, false, NOT_IN_FEC_GROUP, PACKET_1BYTE_PACKET_NUMBER);
    EXPECT_EQ(size, bytes.size());
    // The ping keeps the frame from being last, because a last stream frame drops its length
    // field. A ping takes one byte, so a room of size + 1 leaves no slack if the size rule counted
    // too little.
    const std::string packet = Build(Header(), {frame, QuicFrame(&ping)}, kHeaderSize + size + 1);
    ASSERT_FALSE(packet.empty());
    EXPECT_EQ(ToHex(packet.substr(kHeaderSize)), ToHex(bytes) + "07");

    ASSERT_TRUE(ProcessFrames(bytes + '\7'));
    EXPECT_EQ(frames_, std::vector({Text(frame), Text(QuicFrame(&ping))}));
    // Starts at 1 because an empty payload is refused as QUIC_MISSING_PAYLOAD and not with the
    // error of this frame type.
    for (size_t length = 1; length < bytes.size(); ++length) {
      EXPECT_FALSE(ProcessFrames(bytes.substr(0, length))) << length;
      EXPECT_EQ(framer_->error(), error_when_cut);
    }
  }

  // Writes an ack into `room` bytes and reads it back into ack_.
  void SendAck(const QuicAckFrame& ack, size_t room) {
    const std::string packet = Build(Header(), {QuicFrame(&ack)}, kHeaderSize + room);
    ASSERT_FALSE(packet.empty()) << room;
    ASSERT_TRUE(ProcessFrames(packet.substr(kHeaderSize))) << room;
  }
};

TEST_F(FrameFormatTest, StreamFrames) {
  const QuicStreamFrame frame(257, true, 1000, "hi");
  // Type e5 is binary 1 1 1 001 01: stream, fin, length present, two offset bytes, two id bytes.
  // Then come 257, 1000 and the length 2, low byte first, and the data.
  ExpectFormat(frame, "e5 0101 e803 0200 6869", QUIC_INVALID_STREAM_DATA);
  ExpectFormat(QuicStreamFrame(1, false, 0, ""), "a0 01 0000", QUIC_INVALID_STREAM_DATA);
  ExpectFormat(QuicStreamFrame(0x10000, false, 1, ""), "a6 000001 0100 0000",
               QUIC_INVALID_STREAM_DATA);
  ExpectFormat(QuicStreamFrame(0x01020304, false, 0x8877665544332211, "x"),
               "bf 04030201 1122334455667788 0100 78", QUIC_INVALID_STREAM_DATA);

  // The last frame goes without a length, except in an FEC group.
  QuicPacketHeader header = Header();
  // Without a length the type loses bit 0x20, so e5 becomes c5, and the data runs to the end of
  // the packet.
  EXPECT_EQ(Build(header, {QuicFrame(&frame)}).substr(kHeaderSize), FromHex("c5 0101 e803 6869"));
  ASSERT_TRUE(ProcessFrames(FromHex("c5 0101 e803 6869")));
  EXPECT_EQ(frames_, std::vector{Text(QuicFrame(&frame))});
  header.is_in_fec_group = IN_FEC_GROUP;
  header.fec_group = 7;
  // The leading 02 is the distance from packet 9 back to group 7. The length stays although the
  // frame is last, since a revived payload may end in zero padding that would otherwise be read as
  // stream data.
  EXPECT_EQ(Build(header, {QuicFrame(&frame)}).substr(kHeaderSize),
            FromHex("02 e5 0101 e803 0200 6869"));
}

TEST_F(FrameFormatTest, ControlFrames) {
  ExpectFormat(QuicConnectionCloseFrame{QUIC_WRITE_CLOSED_STREAM, "no"}, "02 4f000000 0200 6e6f",
               QUIC_INVALID_CONNECTION_CLOSE_DATA);
  ExpectFormat(QuicGoAwayFrame{QUIC_PEER_GOING_AWAY, 257, "no"}, "03 10000000 01010000 0200 6e6f",
               QUIC_INVALID_GOAWAY_DATA);
  ExpectFormat(QuicWindowUpdateFrame{257, 24577}, "04 01010000 0160000000000000",
               QUIC_INVALID_WINDOW_UPDATE_DATA);
  ExpectFormat(QuicBlockedFrame{257}, "05 01010000", QUIC_INVALID_BLOCKED_DATA);
  // Packet 4 is sent as its distance from the packet that carries the frame, 9 - 4 = 5, in as many
  // bytes as that packet's number takes.
  ExpectFormat(QuicStopWaitingFrame{0xEE, 4}, "06 ee 05", QUIC_INVALID_STOP_WAITING_DATA);

  QuicRstStreamFrame rst(257, QUIC_RST_ACKNOWLEDGEMENT, 1000);
  ExpectFormat(rst, "01 01010000 e803000000000000 07000000", QUIC_INVALID_RST_STREAM_DATA);
  framer_->set_version(QUIC_VERSION_24);
  rst.error_details = "no";
  ExpectFormat(rst, "01 01010000 e803000000000000 07000000 0200 6e6f",
               QUIC_INVALID_RST_STREAM_DATA);

  // The distance is 301 - 1 = 300, too much for a one-byte packet number length, so no packet is
  // built.
  const QuicStopWaitingFrame too_far{0, 1};
  EXPECT_EQ(Build(Header(301), {QuicFrame(&too_far)}), "");
}

TEST_F(FrameFormatTest, AckFrames) {
  ExpectFormat(Ack(5), "40 ee 05 ffff 00", QUIC_INVALID_ACK_DATA);
  // Ranges run downwards, as a distance and a count of extra packets. First 12 - 3 = 9 with 0
  // extra. The next distance counts from one below that range, so 8 - 3 = 5 with 2 extra gives 5,
  // 4 and 3. The closing 00 counts revived packets.
  ExpectFormat(Ack(12, {3, 4, 5, 9}), "60 ee 0c ffff 00 02 0300 0302 00", QUIC_INVALID_ACK_DATA);

  QuicAckFrame long_run = Ack(310);
  // Adds 1 to 300, as the end is exclusive. A one-byte extra count limits a range to 256 packets,
  // so the run is split: 310 - 10 = 300 with 0x2b = 43 extra reaches 257, then distance 0 with 255
  // extra covers 256 to 1.
  long_run.missing_packets.Add(1, 301);
  ExpectFormat(long_run, "64 ee 3601 ffff 00 02 0a2b 00ff 00", QUIC_INVALID_ACK_DATA);

  QuicAckFrame full = Ack(0x10000, {0xFF00});
  // Written as 0x1800, a 16-bit float with 11 mantissa bits: exponent 3 and mantissa 0 read as
  // 2048 << 2 = 8192.
  full.delta_time_largest_observed = Delta::FromMicroseconds(8192);
  full.revived_packets = {0xFF00};
  full.received_packets = {{0xFFFE, After(0x01020304)}, {0x10000, After(0x01020309)}};
  ExpectFormat(full, "69 ee 00000100 0018 02 0204030201 000500 01 000100 01 00ff0000",
               QUIC_INVALID_ACK_DATA);
}

TEST_F(FrameFormatTest, AckTimestampsFollowTheirEpoch) {
  // An ack carries the low 32 bits of a time, and the reader picks the epoch closest to the last
  // timestamp it read, so the order matters. After 0xF0000000, the bits 0x60000000 mean
  // 0x160000000, which is 0x70000000 away instead of 0x90000000. The last value steps back across
  // an epoch border.
  for (int64_t micros : {0xF0000000L, 0x160000000, 0x1D0000000, 0x200000010, 0x1FFFFFF00}) {
    QuicAckFrame ack = Ack(5);
    ack.received_packets = {{5, After(micros)}};
    SendAck(ack, 100);
    EXPECT_EQ(ack_.received_packets, ack.received_packets);
  }
}

TEST_F(FrameFormatTest, AckWithTooManyRangesLosesTheHighest) {
  QuicAckFrame ack = Ack(601);
  // The odd numbers in between arrived, so these are 300 ranges of one packet, while an ack holds
  // at most 255.
  for (QuicPacketNumber number = 2; number <= 600; number += 2) ack.missing_packets.Add(number);
  ack.received_packets = {{601, After(1)}};
  ack.revived_packets = {510, 512};

  SendAck(ack, QuicFramer::GetAckFrameSize(ack, PACKET_1BYTE_PACKET_NUMBER));
  EXPECT_TRUE(ack_.is_truncated);
  // Ranges 2 to 510 survive. Packet 512 is missing but no longer listed, so the largest observed
  // has to fall to 511, or the peer would take 512 as received. The entropy hash must then match
  // 511 as well.
  EXPECT_EQ(ack_.largest_observed, 511u);
  EXPECT_EQ(ack_.entropy_hash, EntropyHash(511));
  EXPECT_EQ(ack_.missing_packets.NumPackets(), 255u);
  EXPECT_EQ(ack_.missing_packets.Max(), 510u);
  EXPECT_EQ(ack_.revived_packets, PacketNumberSet{510});
  EXPECT_TRUE(ack_.received_packets.empty());
}

TEST_F(FrameFormatTest, AckFitsAnyRoomByDroppingOldTimestampsAndThenRanges) {
  QuicAckFrame ack = Ack(250, {3, 4, 20, 30, 40, 50});
  ack.revived_packets = {4, 50};
  for (QuicPacketNumber n = 51; n <= 250; ++n) ack.received_packets.emplace_back(n, After(n));
  // Five bytes for type, entropy, largest and delta time, one for the timestamp count, two for the
  // range and revived counts, and two for each of five ranges, 3 and 4 sharing one. Below these 18
  // bytes a range has to go.
  constexpr size_t kRoomForAllRanges = 5 + 1 + 2 + 5 * 2;
  const size_t whole = QuicFramer::GetAckFrameSize(ack, PACKET_1BYTE_PACKET_NUMBER);

  for (size_t room = 10; room <= whole; ++room) {
    SCOPED_TRACE(room);
    ASSERT_EQ(framer_->GetSerializedFrameLength(QuicFrame(&ack), room, true, true, NOT_IN_FEC_GROUP,
                                                PACKET_1BYTE_PACKET_NUMBER),
              room);
    ASSERT_NO_FATAL_FAILURE(SendAck(ack, room));
    ASSERT_EQ(ack_.is_truncated, room < kRoomForAllRanges);
    ASSERT_TRUE(std::equal(ack_.missing_packets.begin(), ack_.missing_packets.end(),
                           ack.missing_packets.begin(),
                           ack.missing_packets.upper_bound(ack_.largest_observed)));
    for (auto revived : ack_.revived_packets) ASSERT_TRUE(ack_.missing_packets.Contains(revived));
    // Compared from the back because the newest timestamps are the ones kept. An empty list passes
    // too.
    ASSERT_TRUE(std::equal(ack_.received_packets.rbegin(), ack_.received_packets.rend(),
                           ack.received_packets.rbegin()));
  }
  EXPECT_EQ(ack_.received_packets, ack.received_packets);
  // An ack that is not the first frame is not cut down: one byte short already gives 0.
  EXPECT_EQ(framer_->GetSerializedFrameLength(QuicFrame(&ack), whole - 1, /*first_frame=*/false,
                                              true, NOT_IN_FEC_GROUP, PACKET_1BYTE_PACKET_NUMBER),
            0u);
}

// Random acks of every number length, with long runs, many ranges, revived packets and up to 255
// timestamps, in rooms from the smallest that holds their fixed part to a whole packet.
TEST_F(FrameFormatTest, AnyAckFitsAnyRoomAndKeepsWhatItCan) {
  // The ack still reaches ack_; this saves turning thousands of large acks into text.
  record_frames_ = false;
  test::FakeRandom random;
  constexpr uint64_t kScales[] = {200, 70'000, 1ULL << 33, 1ULL << 40};
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    const QuicPacketNumber largest = 300 + random.Below(kScales[random.Below(4)]);
    QuicAckFrame ack = Ack(largest);
    ack.delta_time_largest_observed = Delta::FromMicroseconds(random.Below(100'000));
    for (uint64_t runs = random.Below(4) == 0 ? random.Below(400) : random.Below(20); runs > 0;
         --runs) {
      const QuicPacketNumber first = 1 + random.Below(largest - 1);
      const uint64_t length = 1 + (random.Below(4) == 0 ? random.Below(700) : random.Below(3));
      ack.missing_packets.Add(first, std::min(first + length, largest));
    }
    for (QuicPacketNumber number : ack.missing_packets) {
      if (random.Below(20) == 0) ack.revived_packets.insert(number);
      if (ack.revived_packets.size() == 4) break;
    }
    // Deltas below 4096 survive the 16-bit float exactly.
    QuicTime time = After(random.Below(1 << 30));
    const uint64_t stamps = random.Below(3) == 0 ? 255 : random.Below(20);
    for (QuicPacketNumber number = largest - stamps + 1; number <= largest; ++number) {
      if (ack.missing_packets.Contains(number)) continue;
      // Times start below 2^30 and grow by less than 2^20, so two rounds stay well under half a
      // 32-bit epoch apart and the reader finds the right epoch.
      time = time + Delta::FromMicroseconds(random.Below(4096));
      ack.received_packets.emplace_back(number, time);
    }

    const size_t whole = QuicFramer::GetAckFrameSize(ack, PACKET_1BYTE_PACKET_NUMBER);
    // The size rule gives a first ack any room from 10 bytes; a long number needs a little more.
    const size_t smallest = std::max<size_t>(
        10, QuicFramer::GetMinAckFrameSize(QuicFramer::GetMinSequenceNumberLength(largest)) +
                (ack.missing_packets.Empty() ? 1 : 2));
    constexpr size_t kLargest = kMaxPacketSize - kHeaderSize - 12;
    for (size_t room :
         {smallest, smallest + 1, size_t{20}, size_t{100}, whole - 1, whole, kLargest}) {
      if (room < smallest || room > kLargest) continue;
      SCOPED_TRACE(room);
      const size_t length = framer_->GetSerializedFrameLength(
          QuicFrame(&ack), room, true, true, NOT_IN_FEC_GROUP, PACKET_1BYTE_PACKET_NUMBER);
      ASSERT_EQ(length, std::min(room, whole));
      const std::string packet = Build(Header(), {QuicFrame(&ack)}, kHeaderSize + length);
      ASSERT_FALSE(packet.empty());
      ASSERT_TRUE(room < whole || packet.size() == kHeaderSize + whole);
      ASSERT_TRUE(ProcessFrames(packet.substr(kHeaderSize)));

      PacketNumberQueue kept;
      for (QuicPacketNumber number : ack.missing_packets) {
        if (number <= ack_.largest_observed) kept.Add(number);
      }
      ASSERT_TRUE(ack_.missing_packets == kept);
      if (ack_.is_truncated) {
        ASSERT_LT(ack_.largest_observed, largest);
        ASSERT_EQ(ack_.entropy_hash, EntropyHash(ack_.largest_observed));
        ASSERT_TRUE(ack_.received_packets.empty());
      } else {
        ASSERT_EQ(std::pair(ack_.largest_observed, ack_.entropy_hash),
                  std::pair(largest, QuicPacketEntropyHash{0xEE}));
        ASSERT_TRUE(std::equal(ack_.received_packets.rbegin(), ack_.received_packets.rend(),
                               ack.received_packets.rbegin()));
      }
      for (QuicPacketNumber revived : ack_.revived_packets) {
        ASSERT_TRUE(ack.revived_packets.contains(revived) && kept.Contains(revived));
      }
      // Room does not help an ack with more than 255 ranges, so a truncated one is left out here.
      if (room >= whole && !ack_.is_truncated) {
        ASSERT_EQ(ack_.received_packets, ack.received_packets);
        ASSERT_EQ(ack_.revived_packets, ack.revived_packets);
      }
    }
  }
}

TEST_F(FrameFormatTest, AckRangesMayWrapBelowZero) {
  // From 2, distance 1 leads to packet 1. The 3 extra packets are 0 and then, by unsigned wrap,
  // UINT64_MAX and UINT64_MAX - 1.
  ASSERT_TRUE(ProcessFrames(FromHex("60 ee 02 ffff 00 01 0103 00")));
  EXPECT_EQ(std::vector(ack_.missing_packets.begin(), ack_.missing_packets.end()),
            std::vector<QuicPacketNumber>({0, 1, UINT64_MAX - 1, UINT64_MAX}));
}

TEST_F(FrameFormatTest, RefusesIllegalTypesAndCodes) {
  // Some bad codes lie just past ones that ControlFrames sends: reset code 7 is read and 8
  // refused, close code 0x4f is read and 0x50 refused.
  const struct {
    const char* hex;
    QuicErrorCode error;
    const char* detail;
  } kCases[] = {{"", QUIC_MISSING_PAYLOAD, "Packet has no frames."},
                {"08", QUIC_INVALID_FRAME_DATA, "Illegal frame type."},
                {"1f", QUIC_INVALID_FRAME_DATA, "Illegal frame type."},
                {"20", QUIC_INVALID_FRAME_DATA, "Illegal frame type."},
                {"07 3f", QUIC_INVALID_FRAME_DATA, "Illegal frame type."},
                {"01 01000000 0000000000000000 08000000", QUIC_INVALID_RST_STREAM_DATA,
                 "Invalid rst stream error code."},
                {"02 50000000 0000", QUIC_INVALID_CONNECTION_CLOSE_DATA, "Invalid error code."},
                {"03 ffffffff 00000000 0000", QUIC_INVALID_GOAWAY_DATA, "Invalid error code."}};
  for (const auto& c : kCases) {
    EXPECT_FALSE(ProcessFrames(FromHex(c.hex))) << c.hex;
    EXPECT_EQ(framer_->error(), c.error);
    EXPECT_EQ(framer_->detailed_error(), c.detail);
    EXPECT_EQ(errors_, 1);
    EXPECT_FALSE(complete_);
  }
}

TEST_F(FrameFormatTest, PaddingAndTheVisitorEndAPacketWithoutError) {
  const QuicMtuDiscoveryFrame probe;
  const QuicPaddingFrame padding;
  EXPECT_EQ(Build(Header(), {QuicFrame(&probe), QuicFrame(&padding)}, kHeaderSize + 4)
                .substr(kHeaderSize),
            FromHex("07 000000"));
  // A zero byte turns the rest of the packet into padding, so the illegal 08 behind it is not
  // looked at.
  EXPECT_TRUE(ProcessFrames(FromHex("07 00 08")) && complete_);
  EXPECT_EQ(frames_.size(), 1u);

  // A visitor that returns false ends the reading after the first ping, so 08 is not reached and
  // the packet still completes.
  accept_frames_ = false;
  EXPECT_TRUE(ProcessFrames(FromHex("07 07 08")) && complete_);
  EXPECT_EQ(frames_.size(), 1u);
}

}  // namespace
}  // namespace net
