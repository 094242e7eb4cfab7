#include "net/quic/connection/quic_packet_creator.h"

#include <gtest/gtest.h>

#include "connection_under_test.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/crypto/quic_encrypter.h"
#include "support/hex.h"

namespace net {
namespace {

using namespace test;

// Under the null protection a 1350-byte packet holds 1338 bytes of plaintext; a server's header
// takes 11 of them (flags, connection id, number, private flags), or 12 in an FEC group.
constexpr size_t kPlaintext = 1338;
constexpr size_t kServerHeader = 11;

class PacketCreator : public testing::Test {
 protected:
  explicit PacketCreator(Perspective perspective = IS_SERVER)
      : framer_(QuicSupportedVersions(), QuicTime::Zero(), perspective),
        parser_(perspective),
        creator_(kConnectionId, &framer_, &random_) {}

  // Queues a stream frame of up to `size` bytes and returns how many it took.
  size_t AddStream(QuicStreamId id, size_t size, bool fin = false) {
    data_.assign(size, 'x');
    const iovec piece{data_.data(), size};
    QuicStreamFrame frame;
    std::unique_ptr<char[]> buffer;
    const size_t taken =
        creator_.CreateStreamFrame(id, {&piece, 1, size}, 0, 0, fin, &frame, &buffer, false);
    EXPECT_TRUE(creator_.AddSavedFrame(QuicFrame(&frame), std::move(buffer)));
    return taken;
  }

  SerializedPacket Serialize() { return creator_.SerializePacket(buffer_, sizeof(buffer_)); }

  ParsedPacket Parse(const SerializedPacket& packet) {
    EXPECT_TRUE(packet.packet.has_value());
    return parser_.Parse(packet.packet->AsStringPiece());
  }

  ZeroRandom random_;
  QuicFramer framer_;
  PacketParser parser_;
  QuicPacketCreator creator_;
  std::string data_;
  char buffer_[kMaxPacketSize];
};

TEST_F(PacketCreator, NumbersItsFirstPacketOneWithTheShortestHeader) {
  EXPECT_EQ(creator_.max_packet_length(), 1350u);
  const QuicPingFrame ping;
  ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&ping)));
  const SerializedPacket packet = Serialize();
  EXPECT_EQ(packet.packet_number, 1u);
  EXPECT_EQ(packet.packet_number_length, PACKET_1BYTE_PACKET_NUMBER);
  // Flags, connection id, number 1; the null prefix is the number; private flags, PING.
  EXPECT_EQ(packet.packet->AsStringPiece(),
            FromHex("0c 0807060504030201 01  010000000000000000000000  00 07"));
}

class ClientPacketCreator : public PacketCreator {
 protected:
  ClientPacketCreator() : PacketCreator(IS_CLIENT) {}
};

TEST_F(ClientPacketCreator, SendsItsVersionUntilToldAndAgainAfterARestart) {
  const QuicPingFrame ping;
  for (QuicPacketNumber expected : {1, 2, 200001}) {
    ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&ping)));
    const ParsedPacket packet = Parse(Serialize());
    EXPECT_EQ(packet.number(), expected);
    EXPECT_EQ(packet.header.public_header.version_flag, expected != 2) << expected;
    EXPECT_EQ(packet.header.public_header.packet_number_length,
              expected == 200001 ? PACKET_4BYTE_PACKET_NUMBER : PACKET_1BYTE_PACKET_NUMBER);
    if (expected == 1) creator_.StopSendingVersion();
    if (expected == 2) {
      // The restart leaves nothing of the open packet behind.
      AddStream(5, 100);
      creator_.packet_number_reset(200000);
      EXPECT_FALSE(creator_.HasPendingFrames());
      EXPECT_FALSE(creator_.HasPendingRetransmittableFrames());
    }
  }
}

TEST_F(PacketCreator, ReportsAcksAndStopWaitingButKeepsOnlyWhatIsResent) {
  QuicAckFrame ack;
  ack.largest_observed = 1;
  ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&ack)));
  SerializedPacket packet = Serialize();
  EXPECT_TRUE(packet.has_ack);
  EXPECT_FALSE(packet.has_stop_waiting);
  EXPECT_EQ(packet.retransmittable_frames, nullptr);

  AddStream(5, 10);
  const QuicStopWaitingFrame stop_waiting{0, 1};
  ASSERT_TRUE(creator_.AddSavedFrame(QuicFrame(&stop_waiting)));
  packet = Serialize();
  EXPECT_FALSE(packet.has_ack);
  EXPECT_TRUE(packet.has_stop_waiting);
  ASSERT_NE(packet.retransmittable_frames, nullptr);
  ASSERT_EQ(packet.retransmittable_frames->frames().size(), 1u);
  EXPECT_EQ(packet.retransmittable_frames->frames()[0].type, STREAM_FRAME);
}

// Under SM4 the tag leaves out the packet number, so a copy of a packet with a short number would
// be read by the peer as a later packet; with a whole number it is a plain duplicate.
TEST_F(PacketCreator, WritesWholePacketNumbersUnderAProtectionThatLeavesThemOutOfTheTag) {
  const ProtectedNumbers kCases[] = {{kNULN, PACKET_1BYTE_PACKET_NUMBER},
                                     {kAESG, PACKET_1BYTE_PACKET_NUMBER},
                                     {kSM4G, PACKET_4BYTE_PACKET_NUMBER}};
  for (const auto& c : kCases) {
    auto encrypter = QuicEncrypter::Create(c.algorithm);
    if (c.algorithm != kNULN) {
      ASSERT_TRUE(encrypter->SetKey(std::string(16, 'k')) && encrypter->SetNoncePrefix("Wk7m"));
    }
    creator_.SetEncrypter(ENCRYPTION_NONE, std::move(encrypter));
    // At once, and after the numbers' length is worked out from what is outstanding.
    for (int i = 0; i < 2; ++i) {
      AddStream(5, 10);
      EXPECT_EQ(Serialize().packet_number_length, c.length) << c.algorithm;
      creator_.UpdatePacketNumberLength(creator_.packet_number() + 1, 1);
    }
  }
}

TEST_F(PacketCreator, FillsThePacketToTheLastByteThatAResendCanSpare) {
  // A frame of stream 5 at offset 0 that ends the packet has 2 bytes of type and id, and a
  // length field of 2 once another frame follows it; in an FEC group it always has one. What may
  // be resent leaves 3 bytes for a resend's number of 4 bytes.
  constexpr size_t kResendRoom = 3;
  const struct {
    bool fec;
    size_t first, second;
  } kCases[] = {
      {false, kPlaintext - kServerHeader - 2 - kResendRoom,
       kPlaintext - kServerHeader - 14 - 2 - kResendRoom},
      {true, kPlaintext - kServerHeader - 1 - 4 - kResendRoom,
       kPlaintext - kServerHeader - 1 - 14 - 4 - kResendRoom},
  };
  for (const auto& c : kCases) {
    if (c.fec) creator_.StartFecProtectingPackets();
    EXPECT_EQ(AddStream(5, 2000, /*fin=*/true), c.first) << c.fec;
    EXPECT_EQ(creator_.RetransmittableBytesFree(), 0u);
    ParsedPacket packet = Parse(Serialize());
    EXPECT_EQ(packet.frames, "stream");
    EXPECT_EQ(packet.length, 1350u - kResendRoom);

    ASSERT_EQ(AddStream(5, 10), 10u);
    EXPECT_EQ(AddStream(7, 2000), c.second) << c.fec;
    EXPECT_EQ(creator_.RetransmittableBytesFree(), 0u);
    packet = Parse(Serialize());
    EXPECT_EQ(packet.frames, "stream stream");
    EXPECT_EQ(packet.length, 1350u - kResendRoom);
    if (c.fec) {
      creator_.ResetFecGroup();
      creator_.StopFecProtectingPackets();
    }
  }
}

TEST_F(PacketCreator, PadsAPacketWithRoomAndLeavesAFullOneAlone) {
  const QuicPingFrame ping;
  ASSERT_TRUE(creator_.AddPaddedSavedFrame(QuicFrame(&ping)));
  SerializedPacket packet = Serialize();
  EXPECT_EQ(Parse(packet).length, 1350u);
  EXPECT_TRUE(packet.retransmittable_frames->needs_padding());

  // Padding fills what the stream frame leaves for a resend; a resend pads again.
  ASSERT_TRUE(creator_.AddPaddedSavedFrame(QuicFrame(&ping)));
  AddStream(5, 2000);
  ASSERT_EQ(creator_.RetransmittableBytesFree(), 0u);
  packet = Serialize();
  const ParsedPacket parsed = Parse(packet);
  EXPECT_EQ(parsed.frames.substr(0, 11), "ping stream");
  EXPECT_EQ(parsed.length, 1350u);
}

TEST_F(PacketCreator, AResendKeepsItsFirstNumberLengthAndStaysOutOfFecGroups) {
  AddStream(5, 10);
  const SerializedPacket first = Serialize();
  ASSERT_NE(first.retransmittable_frames, nullptr);

  creator_.StartFecProtectingPackets();
  const ParsedPacket resent = Parse(creator_.ReserializeAllFrames(
      *first.retransmittable_frames, PACKET_1BYTE_PACKET_NUMBER, buffer_, sizeof(buffer_)));
  EXPECT_EQ(resent.number(), 2u);
  EXPECT_EQ(resent.header.public_header.packet_number_length, PACKET_1BYTE_PACKET_NUMBER);
  EXPECT_EQ(resent.header.is_in_fec_group, NOT_IN_FEC_GROUP);
  EXPECT_EQ(resent.stream_data, std::string(10, 'x'));

  creator_.UpdatePacketNumberLength(1, 300);  // 2 bytes from the next packet on.
  AddStream(5, 10);
  const ParsedPacket next = Parse(Serialize());
  EXPECT_EQ(next.number(), 3u);
  EXPECT_EQ(next.header.public_header.packet_number_length, PACKET_2BYTE_PACKET_NUMBER);
  EXPECT_EQ(next.header.fec_group, 3u);
}

// A resend far behind the peer's last number would be misread with its first, short number; the
// longer one must not take it over the writer's maximum, 1,350 here and 1,080 or 1,152 on layer 2.
TEST_F(PacketCreator, AResendTakesALongerNumberWhenThePeerNeedsOneAndStaysWithinTheMaximum) {
  const struct {
    QuicByteCount max_length;
    QuicPacketCount in_flight;  // For the numbers' length when the packets are resent.
    QuicPacketNumberLength length;
  } kCases[] = {{1350, 300, PACKET_2BYTE_PACKET_NUMBER},
                {1350, 70'000, PACKET_4BYTE_PACKET_NUMBER},
                {1080, 70'000, PACKET_4BYTE_PACKET_NUMBER},
                {1152, 70'000, PACKET_4BYTE_PACKET_NUMBER}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.max_length);
    creator_.UpdatePacketNumberLength(creator_.packet_number() + 1, 0);  // 1 byte again.
    creator_.SetMaxPacketLength(c.max_length);
    const size_t full_taken = AddStream(5, 2000);
    const SerializedPacket full = Serialize();
    AddStream(7, 10);
    const SerializedPacket small = Serialize();
    ASSERT_EQ(full.packet_number_length, PACKET_1BYTE_PACKET_NUMBER);
    creator_.UpdatePacketNumberLength(1, c.in_flight);

    // Serializing again overwrites the datagrams; their frames stay.
    for (const auto& [first, data_size] : {std::pair{&full, full_taken}, {&small, size_t{10}}}) {
      const SerializedPacket packet = creator_.ReserializeAllFrames(
          *first->retransmittable_frames, PACKET_1BYTE_PACKET_NUMBER, buffer_, sizeof(buffer_));
      // What a later resend must fit beside.
      EXPECT_EQ(packet.packet_number_length, PACKET_1BYTE_PACKET_NUMBER);
      const ParsedPacket resent = Parse(packet);
      EXPECT_EQ(resent.header.public_header.packet_number_length, c.length);
      EXPECT_LE(resent.length, c.max_length);
      EXPECT_EQ(resent.stream_data, std::string(data_size, 'x'));
    }
  }
}

// A number longer than any resend was made room for keeps the first one's length.
TEST_F(PacketCreator, AResendThatCannotGrowWithinTheMaximumKeepsItsFirstNumberLength) {
  creator_.UpdatePacketNumberLength(1, 70'000);
  AddStream(5, 2000);
  const SerializedPacket full = Serialize();
  ASSERT_EQ(full.packet_number_length, PACKET_4BYTE_PACKET_NUMBER);
  creator_.UpdatePacketNumberLength(1, QuicPacketCount{1} << 30);  // 6 bytes.
  const ParsedPacket resent = Parse(creator_.ReserializeAllFrames(
      *full.retransmittable_frames, PACKET_4BYTE_PACKET_NUMBER, buffer_, sizeof(buffer_)));
  EXPECT_EQ(resent.header.public_header.packet_number_length, PACKET_4BYTE_PACKET_NUMBER);
  EXPECT_EQ(resent.length, 1350u);
}

}  // namespace
}  // namespace net
