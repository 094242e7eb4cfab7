// First packets, the relay's answers to them, and who holds a host while it waits.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

TEST_F(Endpoint, OpensOneConnectionForEachPlausibleFirstPacket) {
  Start(FRONT_GATEWAY_MODE);
  peer_.Send(address_, FirstPacket(IdOf(1), 101));
  peer_.Send(address_, FirstPacket(IdOf(2), 1, 0x3E));
  peer_.Send(address_, FirstPacket(IdOf(3), 0));
  peer_.Send(address_, FirstPacket(IdOf(kHost), 1, 0xC0 | test::kFirstPacketFlags));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  const int fd = DescriptorOf(IdOf(kHost));
  Offer(FirstPacket(IdOf(kHost), 2));
  EXPECT_EQ(DescriptorOf(IdOf(kHost)), fd);
  EXPECT_EQ(g_total_quic_server_cnt, 1);
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->accepted_id_count(); }), 0u);
  EXPECT_GE(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

TEST_F(Endpoint, AsksTheRelayOnlyAboutPlausibleFirstPackets) {
  const struct {
    uint32_t host;
    uint64_t number;
    uint8_t flags;
    bool asked;
  } kCases[] = {
      {1, 1, test::kFirstPacketFlags, true},
      {2, 100, test::kFirstPacketFlags, true},
      {3, 200'001, test::kFirstPacketFlags, true},
      {4, 400'030, test::kFirstPacketFlags, true},
      {5, 0, test::kFirstPacketFlags, false},
      {6, 101, test::kFirstPacketFlags, false},
      {7, 200'000, test::kFirstPacketFlags, false},
      {8, 200'031, test::kFirstPacketFlags, false},
      {9, 1, test::kFirstPacketFlags & ~0x01, false},
      {10, 1, test::kFirstPacketFlags | 0x02, false},
  };
  Start(FRONT_GATEWAY_MODE);
  for (const auto& c : kCases) Offer(FirstPacket(IdOf(c.host), c.number, c.flags));
  // Host 0 gets a connection, which is closed without a question, and a repeated id gets nothing.
  Offer(FirstPacket(IdOf(0, 5)));
  Offer(FirstPacket(IdOf(1), 2));
  // An admitted connection may already be gone again: the relay answers at once, and number 100
  // is refused after the question. So the question is the proof of admission.
  for (const auto& c : kCases) {
    if (c.asked) {
      EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, c.host)) << c.host;
    } else {
      EXPECT_EQ(DescriptorOf(IdOf(c.host)), 0) << c.host;
    }
  }
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(0, 5)) == 0; }));
  for (const auto& c : kCases) {
    if (!c.asked) {
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery, c.host), 0u) << c.host;
    }
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 4u);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, 1), 1u);
}

TEST_F(Endpoint, AFirstPacketMustFollowTheHopThatTheRelayKnows) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = 400'000});
  // The connection stays while the test looks.
  const auto has_session = [&] { return HasSession(IdOf(kHost)); };

  Offer(FirstPacket(IdOf(kHost), 200'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost)) == 0; }));

  // Judged by the answer to the first, which the endpoint keeps.
  Offer(FirstPacket(IdOf(kHost), 400'001));
  EXPECT_TRUE(test::WaitUntil(has_session));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);

  // A host that the relay does not know is refused too, and counted as invalid.
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointInvalidPacket], 0u);
  constexpr uint32_t kUnknown = 0x106;
  relay_.SetHost(kUnknown, {.state = 1});
  Offer(FirstPacket(IdOf(kUnknown)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kUnknown));
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kUnknown)) == 0; }));
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

TEST_F(Endpoint, RefusesHostZeroWithoutAskingTheRelay) {
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(0, 5)));
  Offer(FirstPacket(IdOf(kHost)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(0, 5)) == 0; }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 1u);
  EXPECT_GE(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

// Only a newcomer with the host's keys takes over, with its holder's answer: the relay is asked
// once.
TEST_F(Endpoint, ANewcomerTakesOverFromAnUnestablishedHolderOnlyWithTheHostsKeys) {
  Start(FRONT_GATEWAY_MODE);
  const auto gone = [&](uint64_t id) { return test::WaitUntil([&] { return !DescriptorOf(id); }); };
  // Until the answer they wait, and the later one without the keys does not displace the other.
  AnswerAHolderWithANewcomerBeside(test::ForgedFirstPacket(IdOf(kHost, 9), 400'001));
  if (HasFatalFailure()) return;
  ASSERT_NE(Admitted(IdOf(kHost, 8)), nullptr);
  EXPECT_TRUE(gone(IdOf(kHost, 7)));
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 9)), 0);

  // Once the answer is known, they are judged at once, and one with the keys takes over from a
  // holder that proves the host only from a later hop.
  Offer(test::ForgedFirstPacket(IdOf(kHost, 10), 600'001));
  Offer(FirstPacket(IdOf(kHost, 11), 600'001));
  ASSERT_NE(Admitted(IdOf(kHost, 11)), nullptr);
  EXPECT_TRUE(gone(IdOf(kHost, 8)));
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 10)), 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(g_total_quic_server_cnt, 1);

  // The host's own device takes over in the same way, from its next hop, and connects.
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost, .word = 12, .hop = 800'000});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  EXPECT_TRUE(gone(IdOf(kHost, 11)));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

TEST_F(Endpoint, ALateReleaseLeavesTheSuccessorAlone) {
  Start(FRONT_GATEWAY_MODE);
  Connect(kHost);
  const int old_fd = DescriptorOf(IdOf(kHost));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcHostProhibited, /*need_wait=*/true);
  EXPECT_EQ(DescriptorOf(IdOf(kHost)), 0);
  EXPECT_EQ(g_total_connected_client_cnt, 0);
  EXPECT_FALSE(endpoint_->HostInPendingDeleteStatus(kHost));
  EXPECT_FALSE(endpoint_->CheckConnectionStatus(IdOf(kHost)));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcHostProhibited, /*need_wait=*/true);

  Connect(kHost);
  endpoint_->SendUnbindHostID2ConnectionIDReq(kHost, old_fd);
  OnDispatchLoop([&] {
    endpoint_->RemoveClient(IdOf(kHost), old_fd);
    EXPECT_EQ(endpoint_->GetConnectionIdByHostId(kHost), IdOf(kHost));
    EXPECT_EQ(endpoint_->accepted_id_count(), 1u);
  });
  EXPECT_EQ(g_total_connected_client_cnt, 1);
}

TEST_F(Endpoint, TheRelaysShutdownFindsAConnectionWithAnyLowerWord) {
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(kHost, 7)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  endpoint_->OnEvtConnected(kHost, IdOf(kHost, 7));
  ASSERT_TRUE(test::WaitUntil([] { return g_total_connected_client_cnt == 1; }));

  relay_.Send(test::RelayShutdown(kHost));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kShutdownAnswer, kHost));
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 7)) == 0; }));
  EXPECT_EQ(g_total_quic_server_cnt, 0);
  EXPECT_EQ(g_total_connected_client_cnt, 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);

  // Also before its hello, by the endpoint's own tables.
  Offer(FirstPacket(IdOf(kHost, 8)));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 8)), 0);
}

// Connection ids are on the wire, so a stranger can send junk under the one that a device has just
// used.
TEST_F(Endpoint, JunkUnderAWaitingNewcomersOwnConnectionIdDoesNotDisplaceIt) {
  Start(FRONT_GATEWAY_MODE);
  AnswerAHolderWithANewcomerBeside(test::ForgedFirstPacket(IdOf(kHost, 8), 400'002));
  if (HasFatalFailure()) return;
  EXPECT_NE(Admitted(IdOf(kHost, 8)), nullptr);
}

// A host's waiting newcomers are bounded: the oldest gives way.
TEST_F(Endpoint, ANewcomerPushedOutBeforeTheAnswerDoesNotTakeOver) {
  constexpr uint32_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  const struct {
    uint32_t host;
    uint32_t later_strangers;
    bool takes_over;
  } kCases[] = {{kHost, kBound - 1, true}, {kHost + 1, kBound, false}};
  for (const auto& c : kCases) {
    Offer(test::ForgedFirstPacket(IdOf(c.host, 1), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, c.host));
    Offer(FirstPacket(IdOf(c.host, 2), 400'001));
    for (uint32_t i = 0; i < c.later_strangers; ++i) {
      Offer(test::ForgedFirstPacket(IdOf(c.host, 3 + i), 400'001));
    }
  }
  relay_.Release(test::relay_type::kQuery);
  for (const auto& c : kCases) {
    // The successor, if any, is filed as its holder goes.
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(c.host, 1)) == 0; })) << c.host;
    EXPECT_EQ(DescriptorOf(IdOf(c.host, 2)) != 0, c.takes_over) << c.host;
  }
}

// All hosts' newcomers together are bounded too: once that many wait, the next is dropped.
TEST_F(Endpoint, NoMoreNewcomersWaitForTheirHoldersThanTheBound) {
  constexpr uint32_t kBound = TeskQuicSeverEndPoint::kMaxWaitingNewcomers;
  constexpr uint32_t kPerHost = AdmissionBook::kMaxNewcomersOfHost;
  constexpr uint32_t kLast = kBound / kPerHost + 1;
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 1; host <= kLast; ++host) {
      OfferFrom(test::ForgedFirstPacket(IdOf(host, 1), 400'001), host);
    }
    for (uint32_t host = 1; host < kLast; ++host) {
      for (uint32_t i = 0; i < kPerHost; ++i) {
        Offer(test::ForgedFirstPacket(IdOf(host, 2 + i), 400'001));
      }
    }
    EXPECT_EQ(endpoint_->waiting_newcomer_count(), kBound);
    // It would open, but there is no room for it to wait.
    Offer(FirstPacket(IdOf(kLast, 2), 400'001));
    EXPECT_EQ(endpoint_->waiting_newcomer_count(), kBound);
  });
  relay_.Release(test::relay_type::kQuery);
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kLast, 1)) == 0; }));
  EXPECT_EQ(DescriptorOf(IdOf(kLast, 2)), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return OnDispatchLoop([&] { return endpoint_->waiting_newcomer_count(); }) == 0; }));
}

}  // namespace
