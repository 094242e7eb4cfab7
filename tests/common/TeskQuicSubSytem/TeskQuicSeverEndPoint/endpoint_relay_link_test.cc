// The relay link going and coming back under the endpoint's connections.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// The relay may come back long after a connection has given up on it.
TEST_F(Endpoint, AHostQueryWhoseConnectionHasGoneIsNotSentWhenTheRelayComesBack) {
  Start(FRONT_GATEWAY_MODE);
  const TeskRelayCtrl* const ctrl = system_->L1QuicEngine()->Relay()->GetRelayCtrl();
  uint32_t host = kHost;
  // The gateway notices an orderly end at once and waits for the relay; a reset at the next write.
  for (const auto ending :
       {test::ScriptedRelay::Ending::kOrderly, test::ScriptedRelay::Ending::kReset}) {
    relay_.Die(ending);
    ASSERT_TRUE(test::WaitUntil([&] { return ctrl->GetFd() == 0; }));
    Offer(FirstPacket(IdOf(host)));
    endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
    relay_.ComeBack();
    Offer(FirstPacket(IdOf(host + 1)));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host + 1));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 0u) << host;
    host += 2;
  }
}

// A junk datagram under a host's connection id, or a hop, changes what the session reported last.
TEST_F(Endpoint, AReconnectedRelayLinkKeepsAnAuthenticatedHostWhateverItsLastDatagram) {
  Start(FRONT_GATEWAY_MODE);
  const std::unique_ptr<LiveDevice> live = ConnectRegisteredDevice(kHost);
  ASSERT_NE(live, nullptr);
  const uint64_t id = live->device.connection_id();
  TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  test::RunOn(server->GetMessageLoop(), [&] { server->OnPacketHopReceived(600'001, 400'010); });

  relay_.Die();
  relay_.ComeBack();
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, 2));
  EXPECT_NE(DescriptorOf(id), 0);
}

}  // namespace
