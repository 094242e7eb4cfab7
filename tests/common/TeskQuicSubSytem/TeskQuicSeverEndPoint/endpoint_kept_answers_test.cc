// The relay's answers that the endpoint keeps for later first packets.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// A kept answer spares the relay a query, and must decide as the query would have. Each case runs
// once with the answer kept and once with none kept, each with a host of its own.
TEST_F(Endpoint, AKeptAnswerDecidesAsAFreshQueryWould) {
  Start(FRONT_GATEWAY_MODE);
  TeskRelay* const relay = system_->L1QuicEngine()->Relay();
  const struct {
    const char* name;
    uint64_t number;
    std::optional<uint64_t> receive_hop_request;  // Sent through the gateway meanwhile.
    bool admitted;
    TeskQuicServer::HostState state = TeskQuicServer::kHostNormal;
    bool shut_down = false;  // The relay shuts the host down meanwhile, and then refuses it.
    // The device's connection opens, the relay comes to refuse the host, and the connection starts
    // again at a hop, so that its own query learns of the refusal.
    bool hop_restart = false;
  } kCases[] = {
      {"after a failed forged holder", 400'001, {}, true},
      {"a restart at a higher hop", 600'001, {}, true},
      {"a restart at a lower hop", 200'001, {}, false},
      {"after a receive-hop request", 600'001, 600'000, true},
      {"a replayed earlier first packet", 400'001, 600'000, false},
      // A deleted host gets a session, so that the answer to its hello can say why; no answer that
      // refuses a host is kept.
      {"a deleted host", 400'001, {}, true, TeskQuicServer::kHostDeleted},
      {"a host that is not valid", 400'001, {}, false, TeskQuicServer::kHostInvalid},
      {"after the relay shut the host down", 400'001, {}, false, TeskQuicServer::kHostNormal, true},
      {"after a hop restart", 600'001, {}, false, TeskQuicServer::kHostNormal, false, true},
  };
  uint32_t host = 0x300;
  for (const bool kept : {true, false}) {
    param_host_answer_hold_ms.set(kept ? 600'000 : 0);
    for (const auto& c : kCases) {
      ++host;
      relay_.SetHost(host, {.state = c.state, .receive_hop = 400'000});
      // The holder, a stranger's, fails at the answer.
      Offer(test::ForgedFirstPacket(IdOf(host, 1), 400'001));
      ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host));
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host, 1)) == 0; }));
      if (c.receive_hop_request) {
        relay->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{host, *c.receive_hop_request});
        ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kReceiveHop, host));
      }
      if (c.shut_down) {
        endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
        relay_.SetHost(host, {.state = TeskQuicServer::kHostInvalid, .receive_hop = 400'000});
      }
      if (c.hop_restart) {
        Offer(FirstPacket(IdOf(host, 3), 400'001));
        ASSERT_NE(Admitted(IdOf(host, 3)), nullptr) << c.name;
        relay_.SetHost(host, {.state = TeskQuicServer::kHostInvalid, .receive_hop = 400'000});
        peer_.Send(address_, FirstPacket(IdOf(host, 3), 600'001));
        ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host, 3)) == 0; })) << c.name;
      }
      Offer(FirstPacket(IdOf(host, 2), c.number));
      const bool settled = test::WaitUntil(
          [&] { return DescriptorOf(IdOf(host, 2)) == 0 || HasSession(IdOf(host, 2)); });
      ASSERT_TRUE(settled) << c.name;
      EXPECT_EQ(DescriptorOf(IdOf(host, 2)) != 0, c.admitted) << c.name << " kept: " << kept;
      const bool asked_again = !kept || c.receive_hop_request ||
                               c.state == TeskQuicServer::kHostInvalid || c.shut_down ||
                               c.hop_restart;
      // The restart asks, and so does the device's connection when no answer is kept.
      const size_t restart_queries = c.hop_restart ? (kept ? 1 : 2) : 0;
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host),
                (asked_again ? 2u : 1u) + restart_queries)
          << c.name << " kept: " << kept;
    }
    // Held for no time, an answer goes with the next one, keys and all.
    if (!kept) {
      EXPECT_LE(OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); }), 1u);
    }
  }
}

// Once a connection of the host has its hello accepted, that connection speaks for the host, and
// the relay's earlier answer goes, though nothing has changed the host at the relay.
TEST_F(Endpoint, AKeptAnswerGoesOnceAConnectionOfItsHostIsEstablished) {
  Start(FRONT_GATEWAY_MODE);
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); });
  };
  Offer(test::ForgedFirstPacket(IdOf(kHost, 1), 400'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 1)) == 0; }));
  Offer(FirstPacket(IdOf(kHost, 2), 400'001));
  ASSERT_NE(Admitted(IdOf(kHost, 2)), nullptr);
  EXPECT_EQ(kept(), 1u);

  endpoint_->OnEvtConnected(kHost, IdOf(kHost, 2));
  EXPECT_EQ(kept(), 0u);
  EXPECT_NE(DescriptorOf(IdOf(kHost, 2)), 0);
  for (const uint8_t change : {test::relay_type::kSendHop, test::relay_type::kReceiveHop,
                               test::relay_type::kAddKey, test::relay_type::kSetKey}) {
    EXPECT_EQ(relay_.Count(change, kHost), 0u) << int{change};
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The answers kept are bounded: past the bound the oldest gives way, and its host is asked about
// afresh, its device admitted as before.
TEST_F(Endpoint, KeptAnswersAreBoundedAndTheOldestGivesWay) {
  constexpr uint32_t kMore = AdmissionBook::kMaxKeptAnswers + 10;
  // The bounds on host queries would hold the flood back before this bound.
  param_host_query_flight_limit.set(1 << 20);
  param_host_query_rate.set(1 << 20);
  param_stranger_datagram_limit.set(1 << 20);
  Start(FRONT_GATEWAY_MODE);
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); });
  };
  Offer(test::ForgedFirstPacket(IdOf(kHost, 1), 400'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return kept() == 1; }));
  for (uint32_t host = 1; host <= kMore; ++host)
    OfferFrom(test::ForgedFirstPacket(IdOf(0x10000 + host, 1), 400'001), host);
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kMore + 1));
  ASSERT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(kept(), AdmissionBook::kMaxKeptAnswers);
  Offer(test::ForgedFirstPacket(IdOf(kHost, 2), 400'001));
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost, 2));
  // The answer is kept again once the holder has failed at it.
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 2)) == 0; }));
  Offer(FirstPacket(IdOf(kHost, 3), 400'001));
  EXPECT_NE(Admitted(IdOf(kHost, 3)), nullptr);
}

}  // namespace
