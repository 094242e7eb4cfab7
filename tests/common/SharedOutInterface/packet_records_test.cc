#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/SharedOutInterface/iov_node.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/SharedOutInterface/udp_packet.h"
#include "common/util/parameters.h"
#include "support/log_capture.h"

namespace {

TEST(PacketTrace, NamesTheLowestEventBit) {
  const std::pair<int, const char*> kCases[] = {{3, "EPOLL_EVT_IN"},
                                                {6, "EPOLL_EVT_OUT"},
                                                {12, "EPOLL_EVT_ERR"},
                                                {8, "EPOLL_EVT_HUP"},
                                                {16, "WRONG EVENT"}};
  for (const auto& [events, name] : kCases) EXPECT_EQ(EPOLL_EVT_STRING(events), name);
}

TEST(PacketTrace, DumpsAtMost64BytesAndOnlyWhenAsked) {
  const std::string bytes(100, 'x');
  EXPECT_EQ(dumpMemory(bytes.data(), 100), " NULL ");
  DumpMemoryEnabled.set(1);
  EXPECT_EQ(std::ranges::count(dumpMemory(bytes.data(), 100), '\n'), 4);
  EXPECT_EQ(dumpMemory(bytes.data(), -1), "");
}

TEST(PacketTrace, ReadsTheConnectionIdLeastSignificantByteFirst) {
  const char datagram[] = "\xFF\x01\x02\x03\x04\x05\x06\x07\x88";
  EXPECT_EQ(PeekConnectionId(datagram, 9), 0x8807060504030201u);
  EXPECT_EQ(PeekConnectionId(datagram, 8), 0u);
}

TEST(UdpPacket, TracesHopsOnlyWhenAskedAndDumpsTheTimeBetweenThem) {
  test::LogCapture log;
  udpPacket packet;
  packet.length = 40;
  packet.AddHop("unseen");
  EXPECT_EQ(packet.hop_trace(), nullptr);

  DumpPacketHop.set(1);
  packet.AddHop("first");
  packet.AddHop("second");
  const std::vector<HOP_INFOR>& hops = *packet.hop_trace();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].time % 1000, 0u);
  packet.DumpHop(2, 77);
  EXPECT_EQ(log.Count("Hop L2 Id: 77 len:40 \t:first " + std::to_string(hops[0].time) +
                      "  \t:second " + std::to_string(hops[1].time - hops[0].time) + " "),
            1);
}

// The address sanitizer is the judge of this one.
TEST(IovNode, FreesOnlyABufferThatItOwns) {
  char borrowed[] = "abcdef";
  iov_node view(false);
  view.buffer = borrowed;
  view.length = 5;
  view.offset = 2;
  EXPECT_EQ(view.unread(), "cde");
  EXPECT_TRUE(iov_node::Allocate(100)->unread().empty());
}

}  // namespace
