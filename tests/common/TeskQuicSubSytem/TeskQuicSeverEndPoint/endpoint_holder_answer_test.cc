// What reaches a holder, or waits beside it, just behind the relay's answer to it.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// Where the device's own packets come from, apart from the stranger whose junk holds the host.
net::IPEndPoint DeviceAddress() { return net::IPEndPoint({127, 0, 0, 9}, 4000); }

// The device's first packet can reach the gateway just behind the relay's answer to a stranger's
// holder, which fails at it. The answer judges the device's packet all the same.
TEST_F(Endpoint, AProvenFirstPacketJustBehindAFailingHoldersAnswerIsTakenAtIt) {
  StartWithJunkHoldingTheHost();
  if (HasFatalFailure()) return;
  // The answer waits on the holder's loop, ahead of the device's packet.
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  OnDispatchLoop([] {});
  Offer(FirstPacket(IdOf(kHost, 8), 400'001));
  stalls.clear();
  EXPECT_NE(Admitted(IdOf(kHost, 8)), nullptr);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 7)), 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The device's hello can reach the holder under its own id just behind the relay's answer, while
// the endpoint judges by the answer what waited beside it. It is judged by the answer too, and
// opens the device's connection once the failed holder has gone.
TEST_F(Endpoint, AHelloUnderTheHoldersIdJustBehindItsAnswerIsTakenAtIt) {
  const uint64_t id = StartWithJunkHoldingTheHost();
  const net::IPEndPoint device = DeviceAddress();
  if (HasFatalFailure()) return;
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  // Behind the answer on the holder's loop.
  OnDispatchLoop([&] {
    TeskQuicServer* const holder = endpoint_->GetQuicServer(id);
    ASSERT_NE(holder, nullptr);
    holder->GetMessageLoop()->PostTask(
        FROM_HERE, [this, holder, device, id] { HandHelloToHolder(holder, device, id); });
  });
  stalls.clear();
  ExpectAdmittedFrom(id, device);
}

// A device whose answer is slow sends its hello again under the same id, and the copy can reach the
// holder just behind the relay's answer, while the endpoint judges by the answer what waited beside
// it. The holder goes on with a hello that proves the host, its own or one taken at the answer, so
// it answers the device itself: a successor under the same id would follow the holder's close,
// which ends the device's connection, and ask the relay again.
TEST_F(Endpoint, TheDevicesHelloAgainJustBehindTheAnswerLeavesTheHolderToAnswerIt) {
  const struct {
    const char* name;
    bool junk_holds;  // Junk is the first packet, and the device's hello waits beside it.
    uint64_t again;   // The number of the copy.
  } kCases[] = {{"a duplicate", false, 400'001},
                {"a resend", false, 400'002},
                {"a resend of the hello taken at the answer", true, 400'002}};
  Start(FRONT_GATEWAY_MODE);
  const net::IPEndPoint device = DeviceAddress();
  uint32_t host = 0x500;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = IdOf(++host, 7);
    relay_.Hold(test::relay_type::kQuery);
    Offer(c.junk_holds ? test::ForgedFirstPacket(id, 400'001) : FirstPacket(id, 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host));
    TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
    ASSERT_NE(holder, nullptr);
    if (c.junk_holds) {
      test::RunOn(holder->GetMessageLoop(), [&] { HandHelloToHolder(holder, device, id); });
      OnDispatchLoop([] {});
    }
    const int descriptor = DescriptorOf(id);
    auto stalls = StallConnectionThreads();
    ReleaseTheAnswerToTheHolder();
    if (HasFatalFailure()) return;
    // Behind the answer on the holder's loop.
    holder->GetMessageLoop()->PostTask(FROM_HERE, [this, holder, device, id, again = c.again] {
      HandHelloToHolder(holder, device, id, again);
    });
    stalls.clear();
    TeskQuicServer* const admitted = Admitted(id);
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->remtoe_addr(), c.junk_holds ? device : peer_.address());
    EXPECT_EQ(DescriptorOf(id), descriptor) << "another connection took the holder's place";
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u);
  }
}

// A copy of the device's hello that reaches the gateway first, from another address, holds the
// device's id: the device's hello just behind the answer leaves it. The device's next packet, which
// no copy can carry before the device sends it, moves the connection to the device.
TEST_F(Endpoint, ACopyOfTheHelloFirstFromElsewhereLeavesTheConnectionToTheDevicesNextPacket) {
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 7);
  const net::IPEndPoint device = DeviceAddress();
  relay_.Hold(test::relay_type::kQuery);
  OfferFrom(FirstPacket(id, 400'001), 77);
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(holder, nullptr);
  const net::IPEndPoint elsewhere = holder->remtoe_addr();
  ASSERT_NE(elsewhere, device);
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  holder->GetMessageLoop()->PostTask(
      FROM_HERE, [this, holder, device, id] { HandHelloToHolder(holder, device, id); });
  stalls.clear();
  ASSERT_EQ(Admitted(id), holder);
  EXPECT_EQ(holder->remtoe_addr(), elsewhere);
  const auto peer = [&] {
    return OnServerLoop(id,
                        [](TeskQuicServer* server) {
                          return server->sessions()->connection()->peer_address();
                        })
        .value_or(net::IPEndPoint());
  };
  EXPECT_EQ(peer(), elsewhere);
  test::RunOn(holder->GetMessageLoop(), [&] { HandHelloToHolder(holder, device, id, 400'002); });
  EXPECT_EQ(peer(), device);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The same when the hello reaches the holder after it has failed at the answer, before it is gone.
TEST_F(Endpoint, AHelloUnderTheHoldersIdJustAfterItFailedIsTakenAtTheAnswer) {
  const uint64_t id = StartWithJunkHoldingTheHost();
  const net::IPEndPoint device = DeviceAddress();
  if (HasFatalFailure()) return;
  TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(holder, nullptr);
  base::MessageLoop* const holder_loop = holder->GetMessageLoop();
  auto stalled = std::make_unique<test::LoopStall>(holder_loop);
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  OnDispatchLoop([] {});
  // The holder takes its answer while the endpoint is busy, and the endpoint's judgement of it
  // waits on the holder's loop until the hello is behind it.
  auto busy = std::make_unique<test::LoopStall>(endpoint_->getDispatchThread());
  stalled.reset();
  test::RunOn(holder_loop, [] {});
  stalled = std::make_unique<test::LoopStall>(holder_loop);
  busy.reset();
  OnDispatchLoop([] {});
  holder_loop->PostTask(FROM_HERE, [this, holder, device, id] {
    EXPECT_TRUE(holder->closed());
    HandHelloToHolder(holder, device, id);
  });
  stalled.reset();
  ExpectAdmittedFrom(id, device);
}

}  // namespace
