/*
 * Tests the QUIC wire types and their helpers: packet number sets, frames held for retransmission,
 * header sizes, tags, versions, log text and utility functions. The packet number test applies the
 * same random operations to a PacketNumberQueue and a PacketNumberSet and compares them after each
 * step, so the plain set defines correct behaviour. The other tests compare with literal values,
 * many of them wire layouts or exact log strings, so a change of format fails here.
 */
#include "net/quic/quic_protocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "base/byte_io.h"
#include "net/quic/crypto/crypto_protocol.h"
#include "net/quic/quic_utils.h"
#include "support/hex.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

// Compares contents in both directions, from the probe onwards, by count and by membership. A
// failed ASSERT returns only from this function, so the caller needs ASSERT_NO_FATAL_FAILURE to
// stop as well.
void ExpectSameNumbers(const PacketNumberQueue& queue, const PacketNumberSet& model,
                       QuicPacketNumber probe) {
  ASSERT_TRUE(std::equal(queue.begin(), queue.end(), model.begin(), model.end()));
  // This form of std::equal takes no end for the second range, so it relies on the check above
  // having proved that both hold equally many numbers.
  ASSERT_TRUE(std::equal(model.rbegin(), model.rend(), std::reverse_iterator(queue.end())));
  ASSERT_TRUE(
      std::equal(queue.lower_bound(probe), queue.end(), model.lower_bound(probe), model.end()));
  ASSERT_TRUE(
      std::equal(queue.upper_bound(probe), queue.end(), model.upper_bound(probe), model.end()));
  ASSERT_EQ(queue.NumPackets(), model.size());
  ASSERT_EQ(queue.Contains(probe), model.contains(probe));
  for (const auto& run : queue.runs()) {
    // Runs must be maximal, so the number before a run can't be present too. A run starting at 0
    // is exempt because 0 - 1 wraps to the largest number, which the model may hold.
    ASSERT_TRUE(run.first == 0 || !model.contains(run.first - 1));
  }
}

TEST(PacketNumberQueue, BehavesLikeASetAtBothEndsOfTheNumberRange) {
  test::FakeRandom random;
  PacketNumberQueue queue;
  PacketNumberSet model;
  // The subtraction wraps for draws below 32: 0 becomes 2^64 - 32, while 40 becomes 8. Numbers
  // thus cluster at both ends of the range and collide often.
  const auto draw = [&] { return random.Below(64) - 32; };
  for (int step = 0; step < 5000; ++step) {
    const QuicPacketNumber number = draw();
    const uint64_t action = random.Below(20);
    if (action < 6) {
      queue.Add(number);
      model.insert(number);
    } else if (action < 9) {
      // The upper end is exclusive. It may equal number or wrap below it (2^64 - 3 plus 5 gives
      // 2); the model's loop then inserts nothing, so the queue must add nothing either.
      const QuicPacketNumber higher = number + random.Below(8);
      queue.Add(number, higher);
      for (QuicPacketNumber n = number; n < higher; ++n) model.insert(n);
    } else if (action < 19) {
      queue.Remove(number);
      model.erase(number);
    } else {
      const size_t removed = std::erase_if(model, [&](auto n) { return n < number; });
      ASSERT_EQ(queue.RemoveUpTo(number), removed > 0);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameNumbers(queue, model, draw())) << "step " << step;
  }
}

TEST(RetransmittableFrames, KeepsItsOwnCopiesAndRemovesThemByStream) {
  RetransmittableFrames frames(ENCRYPTION_NONE);
  // The frame is local to this lambda, so the returned QuicFrame is usable only if AddFrame points
  // it at a copy that frames owns.
  const auto add_stream_frame = [&](QuicStreamId id) {
    auto buffer = std::make_unique<char[]>(4);
    std::memcpy(buffer.get(), "data", 4);
    const QuicStreamFrame frame(id, false, 0, {buffer.get(), 4}, /*carry_datagram=*/true);
    EXPECT_FALSE(QuicStreamFrame(frame).carry_datagram);
    return frames.AddFrame(QuicFrame(&frame), std::move(buffer));
  };

  const QuicFrame first = add_stream_frame(5);
  // The frame behind first is read again at the end, so removal may take it off the list but must
  // not free it.
  frames.RemoveFramesForStream(5);
  EXPECT_TRUE(frames.frames().empty());
  EXPECT_EQ(frames.HasCryptoHandshake(), NOT_HANDSHAKE);

  add_stream_frame(7);
  add_stream_frame(kCryptoStreamId);
  const QuicBlockedFrame blocked{kCryptoStreamId};
  frames.AddFrame(QuicFrame(&blocked));
  // Only the stream frame goes: the blocked frame names the same stream but stays, and the
  // handshake mark outlives the frame that caused it.
  frames.RemoveFramesForStream(kCryptoStreamId);

  EXPECT_EQ(frames.HasCryptoHandshake(), IS_HANDSHAKE);
  EXPECT_FALSE(frames.HasFramesForStream(kCryptoStreamId));
  EXPECT_TRUE(frames.HasFramesForStream(7));
  ASSERT_EQ(frames.frames().size(), 2u);
  EXPECT_EQ(frames.frames()[1].type, BLOCKED_FRAME);
  for (const QuicFrame& frame : {first, frames.frames()[0]}) {
    EXPECT_EQ(frame.stream_frame->data, "data");
    EXPECT_TRUE(frame.stream_frame->carry_datagram);
  }
}

TEST(ProtocolTypes, HeaderSizesTagsAndVersionsAreThoseOfTheWire) {
  // Adds up as 1 byte of public flags, 8 of connection ID, 4 of version, 6 of packet number, 1 of
  // private flags and 1 of FEC group.
  EXPECT_EQ(GetPacketHeaderSize(PACKET_8BYTE_CONNECTION_ID, true, PACKET_6BYTE_PACKET_NUMBER,
                                IN_FEC_GROUP),
            21u);
  EXPECT_EQ(GetPacketHeaderSize(PACKET_0BYTE_CONNECTION_ID, false, PACKET_1BYTE_PACKET_NUMBER,
                                NOT_IN_FEC_GROUP),
            3u);
  // Encryption starts right after the packet number, at 1 + 8 + 6. FEC protection starts two bytes
  // later, after the private flags and the FEC group.
  EXPECT_EQ(GetStartOfEncryptedData(PACKET_8BYTE_CONNECTION_ID, false, PACKET_6BYTE_PACKET_NUMBER),
            15u);
  EXPECT_EQ(
      GetStartOfFecProtectedData(PACKET_8BYTE_CONNECTION_ID, false, PACKET_6BYTE_PACKET_NUMBER),
      17u);

  // The first character lands in the lowest byte, so little-endian memory spells the tag in
  // reading order.
  EXPECT_EQ(MakeQuicTag('P', 'R', 'S', 'T'), 0x54535250u);
  EXPECT_EQ(MakeQuicTag('N', 'U', 'L', 'N'), 0x4E4C554Eu);
  const struct {
    QuicVersion version;
    QuicTag tag;
    const char* name;
  } kVersions[] = {{QUIC_VERSION_24, 0x34323051, "QUIC_VERSION_24"},
                   {QUIC_VERSION_25, 0x35323051, "QUIC_VERSION_25"},
                   {QUIC_VERSION_UNSUPPORTED, 0, "QUIC_VERSION_UNSUPPORTED"}};
  for (const auto& v : kVersions) {
    EXPECT_EQ(QuicVersionToQuicTag(v.version), v.tag) << v.name;
    EXPECT_EQ(QuicVersionToString(v.version), v.name);
    if (v.tag != 0) {
      EXPECT_EQ(QuicTagToQuicVersion(v.tag), v.version);
    }
  }
  for (QuicTag other : {MakeQuicTag('Q', '0', '2', '3'), MakeQuicTag('Q', '0', '2', '6'), 0u}) {
    EXPECT_EQ(QuicTagToQuicVersion(other), QUIC_VERSION_UNSUPPORTED) << other;
  }
  EXPECT_EQ(QuicVersionVectorToString({}), "");
  EXPECT_EQ(kAFCW, 0x57434641u);
  EXPECT_TRUE(ContainsQuicTag({1, kAFCW}, MakeQuicTag('A', 'F', 'C', 'W')));

  QuicAckFrame ack;
  ack.largest_observed = 10;
  ack.missing_packets.Add(4);
  for (const auto& [number, awaited] : {std::pair{4, true}, {5, false}, {10, false}, {11, true}}) {
    EXPECT_EQ(IsAwaitingPacket(ack, number), awaited) << number;
  }

  const iovec pieces[] = {{nullptr, 3}, {nullptr, 0}, {nullptr, 1200}};
  EXPECT_EQ(TotalIovecLength(pieces, 3), 1203u);
  const WriteResult unwritten;
  EXPECT_EQ(std::pair(unwritten.status, unwritten.error_code), std::pair(WRITE_ERROR, 0));
}

TEST(ProtocolTypes, PrintsHeadersAndFramesInTheirLogForms) {
  QuicPacketHeader header;
  header.public_header.connection_id = 42;
  header.public_header.version_flag = true;
  header.public_header.versions = {QUIC_VERSION_25};
  header.packet_number = 7;
  header.entropy_flag = true;
  // Must print as the number 128; a uint8_t streamed unconverted would come out as a raw
  // character.
  header.entropy_hash = 0x80;
  const auto text = [](const auto& value) { return (std::ostringstream() << value).str(); };
  EXPECT_EQ(text(header),
            "{ connection_id: 42, connection_id_length:8, packet_number_length:6, reset_flag: 0, "
            "version_flag: 1 version: 25 , fec_flag: 0, entropy_flag: 1, entropy hash: 128, "
            "packet_number: 7, is_in_fec_group:0, fec_group: 0}\n");

  QuicAckFrame ack;
  ack.entropy_hash = 3;
  ack.largest_observed = 9;
  ack.delta_time_largest_observed = QuicTime::Delta::FromMicroseconds(25);
  ack.missing_packets.Add(5, 7);
  ack.revived_packets = {6};
  ack.received_packets = {{9, QuicTime::Zero() + QuicTime::Delta::FromMicroseconds(1000)}};
  EXPECT_EQ(text(QuicFrame(&ack)),
            "type { ACK_FRAME } entropy_hash: 3 largest_observed: 9 delta_time_largest_observed: "
            "25 missing_packets: [ 5 6  ] is_truncated: 0 revived_packets: [ 6  ] "
            "received_packets: [ 9 at 1000  ]");

  const QuicRstStreamFrame rst(5, QUIC_STREAM_CANCELLED, 100);
  EXPECT_EQ(text(QuicFrame(&rst)),
            "type { RST_STREAM_FRAME } stream_id { 5 } error_code { 6 } error_details {  }\n");
  const QuicGoAwayFrame goaway{QUIC_PEER_GOING_AWAY, 3, "bye"};
  EXPECT_EQ(text(goaway), "error_code { 16 } last_good_stream_id { 3 } reason_phrase { bye }\n");
  EXPECT_EQ(text(QuicEncryptedPacket("abc", 3)), "3-byte data");
  EXPECT_EQ(text(QuicConsumedData{10, true}), "bytes_consumed: 10 fin_consumed: 1");
}

TEST(QuicUtils, HashesMatchThePublishedVectors) {
  EXPECT_EQ(QuicUtils::FNV1a_64_Hash("a", 1), 0xAF63DC4C8601EC8C);
  const uint128 foobar(0x343E1662793C64BF, 0x6F0D3597BA446F18);
  EXPECT_EQ(QuicUtils::FNV1a_128_Hash("foobar", 6), foobar);
  EXPECT_EQ(QuicUtils::FNV1a_128_Hash_Two("fo", 2, "obar", 4), foobar);

  uint8_t bytes[12];
  // Writes the low 12 of the 16 bytes, lowest first: the whole second half, then 88 77 66 55 from
  // the first. The top four bytes are dropped.
  QuicUtils::SerializeUint128Short(uint128(0x1122334455667788, 0x99AABBCCDDEEFF00), bytes);
  EXPECT_EQ(test::ToHex(base::AsChars(bytes)), "00ffeeddccbbaa9988776655");
  EXPECT_EQ(uint128(1) << 127, uint128(1ULL << 63, 0));
  EXPECT_EQ(uint128(1) << 128, uint128());
}

TEST(QuicUtils, FindsTheMutualTagByEitherSidesPreference) {
  const QuicTag theirs[] = {3, 2, 1};
  QuicTag tag = 0;
  size_t index = 0;
  // Our first tag, 1, wins, and index is its place in the peer's list. By the peer's preference 3
  // is skipped as unknown to us, so 2 at index 1 wins.
  ASSERT_TRUE(QuicUtils::FindMutualTag({1, 2}, theirs, 3, QuicUtils::LOCAL_PRIORITY, &tag, &index));
  EXPECT_EQ(std::pair(tag, index), std::pair(1u, size_t{2}));
  ASSERT_TRUE(QuicUtils::FindMutualTag({1, 2}, theirs, 3, QuicUtils::PEER_PRIORITY, &tag, &index));
  EXPECT_EQ(std::pair(tag, index), std::pair(2u, size_t{1}));
  EXPECT_FALSE(QuicUtils::FindMutualTag({4}, theirs, 3, QuicUtils::PEER_PRIORITY, &tag, nullptr));
}

TEST(QuicUtils, ConvertsToAndFromText) {
  EXPECT_EQ(QuicUtils::TagToString(0x47534541), "AESG");
  // A last byte of 0 or 0xFF shows as a space. If an earlier byte is unprintable too, as in
  // 0x00004853, the whole tag is printed in decimal.
  EXPECT_EQ(QuicUtils::TagToString(0x00524853), "SHR ");
  EXPECT_EQ(QuicUtils::TagToString(0xFF4F4C48), "HLO ");
  EXPECT_EQ(QuicUtils::TagToString(0x00004853), "18515");
  // Each option is trimmed of spaces and cut to four characters, and the empty piece after the
  // last comma yields tag 0.
  EXPECT_EQ(QuicUtils::ParseQuicConnectionOptions("ABCDE, AB,"),
            QuicTagVector({0x44434241, 0x4241, 0}));
  // The literal is split because the B would otherwise be read as part of the hex escape. Spaces
  // and unprintable bytes show as dots, and the 34 spaces line up the second row's text column.
  EXPECT_EQ(QuicUtils::StringToHexASCIIDump("0123456789abcde A\xFF"
                                            "B"),
            "0x0000:  3031 3233 3435 3637 3839 6162 6364 6520  0123456789abcde.\n"
            "0x0010:  41ff 42" +
                std::string(34, ' ') + "A.B\n");
  EXPECT_STREQ(QuicUtils::ErrorToString(QuicErrorCode{76}), "QUIC_KEY_EXPIRY");
  EXPECT_STREQ(QuicUtils::ErrorToString(QuicErrorCode{21}), "INVALID_ERROR_CODE");
  EXPECT_STREQ(QuicUtils::StreamErrorToString(QuicRstStreamErrorCode{8}), "QUIC_STREAM_LAST_ERROR");
  EXPECT_STREQ(QuicUtils::StreamErrorToString(QuicRstStreamErrorCode{9}),
               "INVALID_RST_STREAM_ERROR_CODE");
  EXPECT_STREQ(QuicUtils::EncryptionLevelToString(EncryptionLevel{4}), "INVALID_ENCRYPTION_LEVEL");
  EXPECT_STREQ(QuicUtils::TransmissionTypeToString(TLP_RETRANSMISSION), "TLP_RETRANSMISSION");
  EXPECT_EQ(QuicVersionVectorToString(QuicSupportedVersions()), "QUIC_VERSION_25,QUIC_VERSION_24");
}

}  // namespace
}  // namespace net
