/*
 * Checks that a FEC group can rebuild one lost packet from the parity of the others, and that a
 * refused update changes nothing. A sender group produces the parity, and receiving groups get the
 * packets and that parity in varying order.
 */
#include "net/quic/framing/quic_fec_group.h"

#include <gtest/gtest.h>

namespace net {
namespace {

bool Add(QuicFecGroup& group, QuicPacketNumber number, std::string_view payload,
         EncryptionLevel level = ENCRYPTION_FORWARD_SECURE) {
  QuicPacketHeader header;
  header.packet_number = number;
  return group.Update(level, header, payload);
}

TEST(QuicFecGroup, RevivesWhicheverPacketIsLostWhereverTheFecPacketArrives) {
  const std::string payloads[] = {std::string(100, 'a'), std::string(301, 'b'), "ccc"};
  QuicFecGroup sender;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Add(sender, 11 + i, payloads[i]));

  for (int lost = 0; lost < 3; ++lost) {
    for (int fec_position = 0; fec_position <= 3; ++fec_position) {
      QuicFecGroup group;
      for (int i = 0; i <= 3; ++i) {
        if (i == fec_position) {
          EXPECT_FALSE(group.CanRevive());
          ASSERT_TRUE(group.UpdateFec(ENCRYPTION_INITIAL, 14, {11, sender.payload_parity()}));
        }
        // The lost packet is skipped, and so is i == 3, a turn that exists just to let the FEC
        // packet arrive last.
        EXPECT_TRUE(i == lost || i == 3 || Add(group, 11 + i, payloads[i]));
      }

      QuicPacketHeader header;
      header.entropy_flag = true;
      std::string revived(301, 'x');
      // A buffer one byte short gives 0 and uses nothing up, so the next call can still succeed.
      EXPECT_EQ(group.Revive(&header, revived.data(), 300), 0u);
      ASSERT_EQ(group.Revive(&header, revived.data(), 301), 301u);
      // The parity is as long as the longest payload, 301 bytes, so a shorter packet comes back
      // padded with zeros.
      EXPECT_EQ(revived, payloads[lost] + std::string(301 - payloads[lost].size(), '\0'));
      EXPECT_EQ(header.packet_number, 11u + lost);
      EXPECT_FALSE(header.entropy_flag);
      EXPECT_TRUE(group.IsFinished());
      // The packets came in at forward secure level and the FEC packet at initial level; the group
      // reports the weaker one.
      EXPECT_EQ(group.effective_encryption_level(), ENCRYPTION_INITIAL);
    }
  }
}

TEST(QuicFecGroup, RefusalsLeaveItUnchanged) {
  QuicFecGroup group;
  const std::string largest(kMaxPacketSize, 'p');
  ASSERT_TRUE(Add(group, 12, largest));
  // The refused calls below pass ENCRYPTION_NONE, so one that left a trace would lower the level
  // checked at the end.
  EXPECT_FALSE(Add(group, 12, "duplicate", ENCRYPTION_NONE));
  EXPECT_FALSE(Add(group, 13, largest + "p", ENCRYPTION_NONE));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 12, {11, "ends too early"}));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 16, {13, "starts too late"}));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 16, {0, "names no group"}));
  EXPECT_TRUE(group.ProtectsPacketsBefore(13));

  ASSERT_TRUE(group.UpdateFec(ENCRYPTION_FORWARD_SECURE, 16, {11, ""}));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 16, {11, "second"}));
  EXPECT_FALSE(Add(group, 10, "below", ENCRYPTION_NONE));
  EXPECT_FALSE(Add(group, 16, "above", ENCRYPTION_NONE));
  EXPECT_FALSE(group.ProtectsPacketsBefore(15));

  EXPECT_EQ(group.payload_parity(), largest);
  // The FEC packet sets the group to 11 through 15, and of these five just 12 arrived.
  EXPECT_EQ(group.NumMissingPackets(), 4u);
  EXPECT_EQ(group.effective_encryption_level(), ENCRYPTION_FORWARD_SECURE);
}

}  // namespace
}  // namespace net
