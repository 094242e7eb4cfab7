// A back gateway's hosts, their links, and masters with their slaves.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

TEST_F(Endpoint, ABackGatewaysHostGoesOffLineWithItsLastLinkIfItWasRegistered) {
  constexpr uint32_t kSlave = 0x1000'0000 | kHost, kForged = 0x106, kLast = 0x107;
  Start(BACK_GATEWAY_MODE);
  Connect(kHost);
  endpoint_->SendAddMultiHost(IdOf(kHost), {kHost, 1, {kDirectionDUL, kDirectionDL}});
  Offer(FirstPacket(IdOf(kSlave, 7)));
  Offer(FirstPacket(IdOf(kForged)));
  Connect(kLast);
  OnDispatchLoop([&] {
    for (const uint32_t host : {kHost, kLast}) {
      system_->L1QuicEngine()->Relay()->sendL1Msg(L1Socket::PACKET_GW_HOST_REGISTER_REQ, host);
    }
  });
  for (const uint32_t host : {kForged, kHost, kLast, kSlave}) {
    endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
  }
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kUnregister, 2));
  const auto gone = relay_.Received(test::relay_type::kUnregister);
  EXPECT_EQ(gone[0].host(), kLast);
  EXPECT_EQ(gone[1].host(), kHost);
}

TEST_F(Endpoint, AMasterHearsOnItsControlStreamThatALinkIsNotInItsPlan) {
  Start(BACK_GATEWAY_MODE);
  test::DeviceLoop loop;
  // Behind the back gateway a connection id carries the host id in network order.
  test::TestDevice master(loop, address_.port(),
                          {.host = __builtin_bswap32(kHost),
                           .hello = {{test::hello_option::kHostId, std::to_string(kHost)}}});
  master.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return master.connected(); }));
  std::string& control = master.Received(test::stream_id::kControl);

  // Length, target 0, source 0x105, type 66, then the plan: master 0x105, one downlink slave.
  master.Write(test::stream_id::kControl,
               test::FromHex("1900 00000000 05010000 42 05010000 01000000 01020000 00000000"));
  ASSERT_TRUE(loop.RunUntil([&] { return control.size() >= 19; }));
  EXPECT_EQ(test::ToHex(control),
            "110000000000050100004305010000"
            "00000000");
  control.clear();

  Offer(FirstPacket(IdOf(0x3000'0000 | kHost)));
  ASSERT_TRUE(loop.RunUntil([&] { return control.size() >= 19; }));
  EXPECT_EQ(test::ToHex(control),
            "110000000000050100004305010000"
            "1c270000");
}

TEST_F(Endpoint, AMasterThatComesBackRegistersWhenItFindsAllItsSlaves) {
  constexpr uint32_t kUplinks[] = {0x1000'0000 | kHost, 0x2000'0000 | kHost};
  constexpr int kHasSlaves = 5;
  Start(BACK_GATEWAY_MODE);
  test::DeviceLoop loop;
  std::list<test::TestDevice> links;
  const auto connect = [&](uint32_t host) -> test::TestDevice& {
    test::TestDevice& link = links.emplace_back(
        loop, address_.port(),
        test::DeviceOptions{
            .host = __builtin_bswap32(host),
            .hello = {{test::hello_option::kHostId, std::to_string(host)}, {kHasSlaves, "1"}}});
    link.Connect();
    EXPECT_TRUE(loop.RunUntil([&] { return link.connected(); })) << host;
    return link;
  };
  test::TestDevice& master = connect(kHost);
  // The plan: master 0x105 with two uplink slaves.
  master.Write(test::stream_id::kControl,
               test::FromHex("1900 00000000 05010000 42 05010000 02000000 01030300 00000000"));
  ASSERT_TRUE(
      loop.RunUntil([&] { return master.Received(test::stream_id::kControl).size() >= 19; }));
  for (const uint32_t uplink : kUplinks) connect(uplink);
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost));

  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  master.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return master.connected(); }));
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, 2));
}

TEST_F(Endpoint, SlaveLinksFollowTheirOwnMastersPlan) {
  constexpr uint32_t kDownlink = 0x1000'0000 | kHost, kUplink = 0x2000'0000 | kHost;
  constexpr uint32_t kStranger = 0x106;
  const CLIENT_L1_ADD_MULTI_HOST_REQ plan{kHost, 2, {kDirectionDUL, kDirectionDL, kDirectionUL}};
  const auto opens = [&](uint32_t link) {
    Offer(FirstPacket(IdOf(link)));
    return DescriptorOf(IdOf(link));
  };
  Start(BACK_GATEWAY_MODE);
  EXPECT_EQ(opens(kDownlink), 0) << "no master";

  Connect(kHost);
  Connect(kStranger);
  endpoint_->SendAddMultiHost(IdOf(kStranger), plan);
  endpoint_->SendAddMultiHost(IdOf(kHost), {kHost, 8, {kDirectionDUL, kDirectionDL}});
  EXPECT_EQ(opens(kDownlink), 0) << "no valid plan";

  endpoint_->SendAddMultiHost(IdOf(kHost), plan);
  EXPECT_EQ(opens(kDownlink) >> 29, 1);
  EXPECT_EQ(opens(0x3000'0000 | kHost), 0) << "not in the plan";

  // The master's next connection gets the plan back.
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  Connect(kHost);
  EXPECT_EQ(opens(kUplink) >> 29, 2);
}

}  // namespace
