// Junk and forged first packets under the connection ids of a host.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// The device's connection id is on the wire in every packet, so a stranger can be first with junk
// under it; the device's hello then reaches the connection that the junk opened, and waits there.
TEST_F(Endpoint, JunkUnderADevicesOwnConnectionIdLeavesItsHelloToBeTakenAtTheAnswer) {
  constexpr size_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  constexpr size_t kJunk = 10 * kBound;
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 12);
  const net::IPEndPoint gateway = address_;
  const AdmissionBook& book = endpoint_->admissions();
  test::UdpPeer device;
  const auto junk = [&](uint64_t number) {
    peer_.Send(gateway, test::ForgedFirstPacket(id, number, std::string(200, 'j')));
  };
  HoldHostUnderJunk(id);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < kJunk; ++i) junk(400'002 + i);
  device.Send(gateway, FirstPacket(id, 400'001));
  // All but the last few have given way.
  ASSERT_TRUE(test::WaitUntil([&] { return book.given_way_count() == kJunk + 1 - kBound; }))
      << book.given_way_count();
  EXPECT_EQ(book.waiting_newcomer_count(), kBound);

  relay_.Release(test::relay_type::kQuery);
  TeskQuicServer* const server = Admitted(id);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->remtoe_addr(), device.address());
  EXPECT_TRUE(test::WaitUntil([&] { return book.waiting_newcomer_count() == 0; }));

  // As much junk again changes nothing.
  for (size_t i = 0; i < kJunk; ++i) junk(400'002 + kJunk + i);
  Offer(test::ForgedFirstPacket(IdOf(kHost, 13), 400'001));
  EXPECT_EQ(Admitted(id), server);
  EXPECT_EQ(server->remtoe_addr(), device.address());
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Junk ahead of the device's hello or after it, from the device's own address and port or from
// another, under its own connection id or under other ids of its host, whether a stranger's packet
// or the hello itself holds the id: past the bound of what waits beside the holder, the device is
// in at its first hello after the answer at the latest, with its own address, and the relay is
// asked once.
TEST_F(Endpoint, JunkAroundADevicesHelloFromAnyAddressUnderAnyIdOfItsHostLeavesItInByItsNextHello) {
  constexpr size_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  constexpr size_t kJunk = 10 * kBound;
  Start(FRONT_GATEWAY_MODE);
  const net::IPEndPoint gateway = address_;
  const AdmissionBook& book = endpoint_->admissions();
  const struct {
    const char* name;
    bool own_id;       // The device's hello and the junk come under the holder's id.
    bool from_device;  // The junk comes from the device's own address and port.
    size_t ahead;      // Junk between the holder and the hello.
    size_t after;      // Junk after the hello, which pushes it out when it is past the bound.
    bool device_holds = false;  // The device's hello is the first packet under its id.
  } kCases[] = {
      {"own id, from the device, ahead", true, true, kJunk, 0},
      {"own id, from another, after", true, false, 0, kJunk},
      {"other ids, from the device, ahead", false, true, kJunk, 0},
      {"other ids, from the device, after", false, true, 0, kJunk},
      {"own id, the device's hello holding, from another, after", true, false, 0, kJunk, true},
  };
  uint32_t host = 0x400;
  size_t given_way = 0;
  for (const auto& c : kCases) {
    ++host;
    test::UdpPeer device;
    const test::UdpPeer& stranger = c.from_device ? device : peer_;
    const uint64_t holder_id = IdOf(host, 1);
    const uint64_t hello_id = c.own_id ? holder_id : IdOf(host, 2);
    uint32_t junk_word = 100;
    const auto junk = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t id = c.own_id ? holder_id : IdOf(host, junk_word++);
        stranger.Send(gateway, test::ForgedFirstPacket(id, 400'002 + i % 28));
      }
    };
    relay_.Hold(test::relay_type::kQuery);
    if (c.device_holds) {
      device.Send(gateway, FirstPacket(holder_id, 400'001));
    } else {
      stranger.Send(gateway, test::ForgedFirstPacket(holder_id, 400'001));
    }
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    junk(c.ahead);
    if (!c.device_holds) device.Send(gateway, FirstPacket(hello_id, 400'001));
    junk(c.after);
    given_way += c.ahead + (c.device_holds ? 0 : 1) + c.after - kBound;
    ASSERT_TRUE(test::WaitUntil([&] { return book.given_way_count() == given_way; }))
        << c.name << ": " << book.given_way_count();
    EXPECT_EQ(book.waiting_newcomer_count(), kBound) << c.name;

    relay_.Release(test::relay_type::kQuery);
    const bool pushed_out = !c.device_holds && c.after >= kBound;
    if (pushed_out) {
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(holder_id) == 0; })) << c.name;
      device.Send(gateway, FirstPacket(hello_id, 400'001));
    }
    TeskQuicServer* const server = Admitted(hello_id);
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(server->remtoe_addr(), device.address()) << c.name;
    EXPECT_TRUE(test::WaitUntil([&] { return book.waiting_newcomer_count() == 0; })) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Forged holders fail at the relay's answer. Past every bound that holds unjudged first packets,
// the stranger's packets neither hold the host nor ask the relay again once it has answered,
// whatever ids they come under, and the device is let in at its first hello without a query.
TEST_F(Endpoint, ForgedFirstPacketsPastEveryBoundLeaveTheDeviceToItsFirstHelloAfterTheAnswer) {
  constexpr uint32_t kPerHost = AdmissionBook::kMaxNewcomersOfHost;
  constexpr uint32_t kOthers = TeskQuicSeverEndPoint::kMaxWaitingNewcomers / kPerHost;
  constexpr uint32_t kDevice = kOthers + 1;
  constexpr uint32_t kWord = 12;
  Start(FRONT_GATEWAY_MODE);
  const AdmissionBook& book = endpoint_->admissions();
  // The device's own id holds it first; the other hosts' newcomers fill the bound of them all.
  const auto flood = [&] {
    OnDispatchLoop([&] {
      for (uint32_t host = 1; host <= kDevice; ++host) {
        OfferFrom(test::ForgedFirstPacket(IdOf(host, kWord), 400'001), host);
      }
      for (uint32_t host = 1; host <= kDevice; ++host) {
        const uint32_t count = host == kDevice ? 10 * kPerHost : kPerHost;
        for (uint32_t i = 1; i <= count; ++i) {
          Offer(test::ForgedFirstPacket(IdOf(host, kWord + i), 400'001 + i % 30));
        }
      }
    });
  };
  relay_.Hold(test::relay_type::kQuery);
  flood();
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kDevice));
  EXPECT_EQ(book.waiting_newcomer_count(), TeskQuicSeverEndPoint::kMaxWaitingNewcomers);

  relay_.Release(test::relay_type::kQuery);
  ASSERT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(OnDispatchLoop([&] { return book.kept_answer_count(); }), kDevice);
  EXPECT_EQ(book.waiting_newcomer_count(), 0u);

  // From now on nothing that the relay answers would reach a holder.
  relay_.Hold(test::relay_type::kQuery);
  flood();
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->connection_count(); }), 0u);
  EXPECT_EQ(book.waiting_newcomer_count(), 0u);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kDevice, .word = kWord});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kDevice);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
  // Its own connection speaks for the device's host from now on.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return OnDispatchLoop([&] { return book.kept_answer_count(); }) == kDevice - 1; }));
  relay_.Release(test::relay_type::kQuery);
}

TEST_F(Endpoint, ForgedFirstPacketsOfKnownHostsEndSilentlyOnceTheRelayHasAnswered) {
  constexpr uint32_t kForged = 500;
  Start(FRONT_GATEWAY_MODE);
  for (uint32_t host = 1; host <= kForged; ++host) {
    OfferFrom(test::ForgedFirstPacket(IdOf(host, host), 1, std::string(200, 'x')), host);
  }
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kForged + 1});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kForged));
  // Nobody waits for a hello that would have to open with keys that the sender lacks.
  EXPECT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 1; }))
      << g_total_quic_server_cnt;
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->unestablished_count(); }), 0u);
  EXPECT_FALSE(PeerHasMail());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

TEST_F(Endpoint, ForgedFirstPacketsLeaveNothingBehindWhileTheRelayIsSilent) {
  constexpr uint32_t kForged = 500;
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 1; host <= kForged; ++host) OfferFrom(FirstPacket(IdOf(host, host)), host);
    EXPECT_EQ(endpoint_->connection_count(), kForged);
  });
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kForged));
  // Each waits ten seconds for its answer.
  EXPECT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->accepted_id_count(); }), 0u);
  EXPECT_EQ(system_->L1QuicEngine()->Relay()->GetRelayEvtHandle()->binding_count(), 0u);

  relay_.Release(test::relay_type::kQuery);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = 1, .word = 1});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
}

}  // namespace
