// Bindings, the host table and the relay's answers.

#include "common/TeskQuicSubSytem/relay/relay_fixture.h"

namespace test {
namespace {

using namespace relay_type;
using testing::ElementsAre;

class RelayHosts : public RelayFixture {
 protected:
  template <typename Answer>
  Answer LastAnswer(const FakeConnection& connection) {
    const auto [connection_id, message] = container_->answers.Await(1).back();
    EXPECT_EQ(connection_id, connection.id);
    return dynamic_cast<const Answer&>(*message);
  }
};

TEST_F(RelayHosts, AQueryBringsTheHostsHopsAndKeysWithoutLoggingThem) {
  // The keys of a host that has not authenticated yet; a forged first packet brings them.
  const test::UnbudgetedStrangerLines unbudgeted;
  Start();
  relay_.SetHost(0x105, {.send_hop = 0x1'0000'0002,
                         .receive_hop = 3,
                         .key_lifetime = 4,
                         .master_key = "master",
                         .transport_key = "TT",
                         .old_transport_key = "tt",
                         .auth_key = "AAA",
                         .old_auth_key = "aaa",
                         .suite = "3"});
  const auto answer = LastAnswer<evtHostQueryRsp>(Query(0x105));
  EXPECT_EQ(std::tuple(answer.host_id, answer.transaction_id, answer.error, answer.next_send_hop,
                       answer.next_recv_hop, answer.key_remain_time),
            std::tuple(0x105u, 0xA1B2C3D4u, kQcNoError, 0x1'0000'0002u, 3u, 4u));
  EXPECT_EQ(std::tuple(answer.master_key_len, answer.transport_key_len, answer.auth_key_len,
                       answer.cipher_suite_len),
            std::tuple(6u, 2u, 3u, 1u));
  EXPECT_EQ(answer.key_buffer, "masterTTttAAAaaa3");
  EXPECT_EQ(Status(0x105), HOST_STATUS_KNOWN);
  EXPECT_EQ(log_.Count("total key length:17"), 1);
  EXPECT_EQ(log_.Count("master") + log_.Count(ToHex("master")), 0);
}

TEST_F(RelayHosts, ARefusedQueryNamesItsCauseAndRemovesTheHost) {
  Start();
  const std::pair<uint32_t, uint32_t> kCauses[] = {
      {1, 10007}, {2, 10008}, {3, 10015}, {4, 20000}, {0x80000000, 20000}};
  for (const auto& [state, cause] : kCauses) {
    const uint32_t host = 0x100 + state;
    relay_.SetHost(host, {.state = state});
    EXPECT_EQ(LastAnswer<evtHostQueryRsp>(Query(host)).error, cause);
    EXPECT_EQ(Status(host), -1);
  }
}

TEST_F(RelayHosts, KeysThatExceedTheLimitOrTheMessageReachNobody) {
  relay_.Drop(kQuery);
  Start();
  Query(0x105);
  const auto answer = [&](uint32_t master, uint32_t transport, size_t present) {
    relay_.Send(RelayFrame(kQueryAnswer, RelayWord(0x105) + std::string(160, 0) +
                                             RelayWord(master) + RelayWord(transport) +
                                             std::string(8, 0) + std::string(present, 'k')));
    Settle();
    return container_->answers.size();
  };
  EXPECT_EQ(answer(16, 0x80000000, 16), 0u);
  EXPECT_EQ(answer(193, 0, 193), 0u);
  EXPECT_EQ(answer(16, 16, 47), 0u);
  EXPECT_EQ(answer(160, 16, 192), 1u);
  EXPECT_EQ(answer(0, 0, 0), 2u);
}

TEST_F(RelayHosts, RegistrationsAndNewKeysAreAnsweredWithTheirResult) {
  Start();
  FakeConnection& accepted = Register(0x105);
  EXPECT_FALSE(LastAnswer<evtHostRegRsp>(accepted).register_failed);
  EXPECT_EQ(Status(0x105), HOST_STATUS_REGISTERED);

  relay_.Refuse(kRegister);
  EXPECT_TRUE(LastAnswer<evtHostRegRsp>(Register(0x106)).register_failed);
  EXPECT_EQ(Status(0x106), HOST_STATUS_WAIT_RELAY);

  relay_.Refuse(kAddKey, 9);
  handle_->StartAddNewKeyRequest(0x105, 77, 1, 1, "t", "a");
  Settle();
  const auto answer = LastAnswer<evtAddNewKeyRsp>(accepted);
  EXPECT_EQ(std::tuple(answer.host_id, answer.transaction_id, answer.result),
            std::tuple(0x105u, 77u, 9u));
}

TEST_F(RelayHosts, OnlyTheClosedConnectionOfARegisteredHostUnregistersIt) {
  Start();
  Delete(Register(1));
  Delete(Register(2), RELAY_HOST_DELETE_OTHER);
  Delete(Register(3), RELAY_HOST_DELETE_QUERY_FAILED);
  Delete(Query(4));
  Settle();
  // A relay whose version of the message is 1 is not told at all.
  relay_.Send(RelayFrame(kGatewayAnswer, RelayWord(0) + std::string(255, 1)));
  Delete(Register(5));
  Settle();

  EXPECT_THAT(HostsOf(kUnregister), ElementsAre(1, 2));
  for (uint32_t host = 1; host <= 5; ++host) EXPECT_EQ(Status(host), -1);
  EXPECT_EQ(handle_->binding_count(), 0u);
}

TEST_F(RelayHosts, OnlyTheHolderCanKeepOrEndABinding) {
  Start();
  FakeConnection& holder = Register(0x105);
  FakeConnection& same_id = NewConnection(0x105);
  FakeConnection& other_thread = NewConnection(0x105, 1);
  other_thread.id += 7;
  for (FakeConnection* rival : {&same_id, &other_thread}) {
    EXPECT_FALSE(Bind(*rival));
    Delete(*rival);
  }
  EXPECT_TRUE(Bind(holder));
  relay_.Send(RelayStream(0x105, 1, "old"));
  Settle();
  EXPECT_EQ(holder.Await(4, 3), "old");
  EXPECT_EQ(relay_.Count(kUnregister), 0u);

  Delete(holder);
  EXPECT_TRUE(Bind(other_thread));
  Delete(holder);
  EXPECT_EQ(handle_->GetMessageLoopByRelayHostID(0x105), loops_[1]);
}

TEST_F(RelayHosts, EveryProtocolThreadOfALargePoolGetsItsOwnBufferSlot) {
  constexpr int kThreads = 24;
  Start(FRONT_GATEWAY_MODE, kThreads);
  std::vector<FakeConnection*> hosts;
  std::string wire;
  for (int loop = 0; loop < kThreads; ++loop) {
    for (const uint32_t first_host : {0x100, 0x200}) {
      hosts.push_back(&Register(first_host + loop, loop));
      wire += RelayStream(first_host + loop, 1, std::to_string(first_host + loop));
    }
  }
  relay_.Send(wire);
  for (FakeConnection* host : hosts) {
    EXPECT_EQ(host->Await(4, 3), std::to_string(host->host));
  }
  for (int loop = 0; loop < kThreads; ++loop) {
    EXPECT_EQ(handle_->GetThreadBufferIndexByMessageLoop(loops_[loop]), loop);
  }
}

TEST_F(RelayHosts, AShutdownIsConfirmedAndRemovesTheClientWithoutAnUnregistration) {
  Start();
  FakeConnection& connection = Register(0x105);
  relay_.Send(RelayShutdown(0x999) + RelayShutdown(0x105) + RelayStream(0x105, 1, "late"));
  EXPECT_THAT(container_->removals.Await(1),
              ElementsAre(FakeContainer::Removal(0x105, kQcRemovedByRelay)));
  Delete(connection);
  Settle();

  ASSERT_EQ(relay_.Count(kShutdownAnswer), 1u);
  EXPECT_EQ(relay_.Received(kShutdownAnswer)[0].bytes, FromHex("01120008 00000105 00000000"));
  EXPECT_EQ(relay_.Count(kUnregister), 0u);
  EXPECT_TRUE(RunOn(connection.loop, [&] { return connection.writes.empty(); }));
  EXPECT_EQ(Status(0x105), -1);
  EXPECT_EQ(handle_->binding_count(), 0u);
}

TEST_F(RelayHosts, ABackGatewaySendsAMastersDataToItsFirstUplinkSlaveWhileThatExists) {
  Start(BACK_GATEWAY_MODE);
  FakeConnection& master = Register(0x105);
  FakeConnection& slave = Query(0x20000105, 1);
  for (const int index : {8, 2, 3}) ctrl_->SendAddUlSlaveHostReq(0x105, index);
  Settle();
  relay_.Send(RelayStream(0x105, 1, "ab") + RelayStream(0x20000105, 1, "cd") +
              RelayDatagram(0x105, 1, "ef") + RelayControl(0x105, 1, 64));
  EXPECT_EQ(slave.Await(4, 4), "abcd");
  EXPECT_EQ(slave.Await(8, 2), "ef");
  EXPECT_EQ(master.Await(2, 11).size(), 11u);

  Delete(slave);
  Settle();
  relay_.Send(RelayStream(0x105, 1, "gh"));
  EXPECT_EQ(master.Await(4, 2), "gh");
}

TEST_F(RelayHosts, ABackGatewayRegistersOnlyItsMasterHostsAgainAfterAReconnection) {
  Start(BACK_GATEWAY_MODE);
  for (const uint32_t host : {0x105, 0x10000105, 0x70000106, 0x106}) Register(host);
  relay_.Die();
  relay_.ClearReceived();
  relay_.ComeBack();
  ASSERT_TRUE(relay_.WaitFor(kGateway));
  Settle();
  EXPECT_THAT(HostsOf(kRegister), ElementsAre(0x105, 0x106));
}

TEST_F(RelayHosts, ABackGatewayUnregistersARegisteredHostWhenItGoesOffLine) {
  Start(BACK_GATEWAY_MODE);
  Delete(Register(0x105));
  Delete(Query(0x106));
  Settle();
  EXPECT_EQ(relay_.Count(kUnregister), 0u);
  ctrl_->SendHostOffLineReq(0x106);
  ctrl_->SendHostOffLineReq(0x105);
  Settle();
  EXPECT_THAT(HostsOf(kUnregister), ElementsAre(0x105));
}

TEST_F(RelayHosts, AFloodOfUnauthenticatedHostsLeavesFewLogLinesAndNoState) {
  constexpr uint32_t kHosts = 3000;
  Start();
  const size_t lines_before = log_.lines().size();
  RunOn(loops_[0], [&] {
    for (uint32_t host = 1; host <= kHosts; ++host) {
      FakeConnection forged(host, loops_[0], host);
      handle_->BindHostId_ConnectionID(forged.id, host, &forged);
      const QueryHostReq request{host, 1};
      handle_->StartHostQueryRequest(&request);
      handle_->SendDeleteHostReq(host, RELAY_HOST_DELETE_QUERY_FAILED, forged.id, forged.fd);
    }
  });
  Settle();
  EXPECT_EQ(relay_.Count(kQuery), kHosts);
  EXPECT_LT(log_.lines().size() - lines_before, kHosts);
  EXPECT_EQ(handle_->binding_count(), 0u);
  EXPECT_EQ(Status(kHosts), -1);
}

}  // namespace
}  // namespace test
