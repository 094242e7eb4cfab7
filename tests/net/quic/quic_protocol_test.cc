#include "net/quic/quic_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "base/byte_io.h"
#include "net/quic/quic_utils.h"
#include "support/hex.h"
#include "support/quic/fake_random.h"

namespace net {
namespace {

void ExpectSameNumbers(const PacketNumberQueue& queue, const PacketNumberSet& model,
                       QuicPacketNumber probe) {
  ASSERT_TRUE(std::equal(queue.begin(), queue.end(), model.begin(), model.end()));
  ASSERT_TRUE(std::equal(model.rbegin(), model.rend(), std::reverse_iterator(queue.end())));
  ASSERT_TRUE(
      std::equal(queue.lower_bound(probe), queue.end(), model.lower_bound(probe), model.end()));
  ASSERT_TRUE(
      std::equal(queue.upper_bound(probe), queue.end(), model.upper_bound(probe), model.end()));
  ASSERT_EQ(queue.NumPackets(), model.size());
  ASSERT_EQ(queue.Contains(probe), model.contains(probe));
  for (const auto& run : queue.runs()) {
    ASSERT_TRUE(run.first == 0 || !model.contains(run.first - 1));
  }
}

TEST(PacketNumberQueue, BehavesLikeASetAtBothEndsOfTheNumberRange) {
  test::FakeRandom random;
  PacketNumberQueue queue;
  PacketNumberSet model;
  const auto draw = [&] { return random.Below(64) - 32; };
  for (int step = 0; step < 5000; ++step) {
    const QuicPacketNumber number = draw();
    const uint64_t action = random.Below(20);
    if (action < 6) {
      queue.Add(number);
      model.insert(number);
    } else if (action < 9) {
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
  const auto add_stream_frame = [&](QuicStreamId id) {
    auto buffer = std::make_unique<char[]>(4);
    std::memcpy(buffer.get(), "data", 4);
    const QuicStreamFrame frame(id, false, 0, {buffer.get(), 4}, /*carry_datagram=*/true);
    EXPECT_FALSE(QuicStreamFrame(frame).carry_datagram);
    return frames.AddFrame(QuicFrame(&frame), std::move(buffer));
  };

  const QuicFrame first = add_stream_frame(5);
  frames.RemoveFramesForStream(5);
  EXPECT_TRUE(frames.frames().empty());
  EXPECT_EQ(frames.HasCryptoHandshake(), NOT_HANDSHAKE);

  add_stream_frame(7);
  add_stream_frame(kCryptoStreamId);
  const QuicBlockedFrame blocked{kCryptoStreamId};
  frames.AddFrame(QuicFrame(&blocked));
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

TEST(QuicUtils, HashesMatchThePublishedVectors) {
  EXPECT_EQ(QuicUtils::FNV1a_64_Hash("a", 1), 0xAF63DC4C8601EC8C);
  const uint128 foobar(0x343E1662793C64BF, 0x6F0D3597BA446F18);
  EXPECT_EQ(QuicUtils::FNV1a_128_Hash("foobar", 6), foobar);
  EXPECT_EQ(QuicUtils::FNV1a_128_Hash_Two("fo", 2, "obar", 4), foobar);

  uint8_t bytes[12];
  QuicUtils::SerializeUint128Short(uint128(0x1122334455667788, 0x99AABBCCDDEEFF00), bytes);
  EXPECT_EQ(test::ToHex(base::AsChars(bytes)), "00ffeeddccbbaa9988776655");
  EXPECT_EQ(uint128(1) << 127, uint128(1ULL << 63, 0));
  EXPECT_EQ(uint128(1) << 128, uint128());
}

TEST(QuicUtils, FindsTheMutualTagByEitherSidesPreference) {
  const QuicTag theirs[] = {3, 2, 1};
  QuicTag tag = 0;
  size_t index = 0;
  ASSERT_TRUE(QuicUtils::FindMutualTag({1, 2}, theirs, 3, QuicUtils::LOCAL_PRIORITY, &tag, &index));
  EXPECT_EQ(std::pair(tag, index), std::pair(1u, size_t{2}));
  ASSERT_TRUE(QuicUtils::FindMutualTag({1, 2}, theirs, 3, QuicUtils::PEER_PRIORITY, &tag, &index));
  EXPECT_EQ(std::pair(tag, index), std::pair(2u, size_t{1}));
  EXPECT_FALSE(QuicUtils::FindMutualTag({4}, theirs, 3, QuicUtils::PEER_PRIORITY, &tag, nullptr));
}

TEST(QuicUtils, ConvertsToAndFromText) {
  EXPECT_EQ(QuicUtils::TagToString(0x47534541), "AESG");
  EXPECT_EQ(QuicUtils::TagToString(0x00524853), "SHR ");
  EXPECT_EQ(QuicUtils::TagToString(0xFF4F4C48), "HLO ");
  EXPECT_EQ(QuicUtils::TagToString(0x00004853), "18515");
  EXPECT_EQ(QuicUtils::ParseQuicConnectionOptions("ABCDE, AB,"),
            QuicTagVector({0x44434241, 0x4241, 0}));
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
