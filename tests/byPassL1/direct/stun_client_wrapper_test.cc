// The STUN clients of the bypass, their factory and its threads, against coturn on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "base/threading/thread.h"
#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "byPassL1/orvel_stun_client.h"
#include "byPassL1/stun/stun_client_c.h"
#include "support/io/loops.h"
#include "support/stun/stun_server.h"

namespace {

using testing::ElementsAre;
using testing::StartsWith;
using Cfg = LayerOneDirectConnectCfg;

struct Result {
  std::string thread;
  Cfg cfg;
};

struct Visitor final : STUNClientVistorInterface {
  void OnNATNewHoleDone(Cfg cfg) override {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    results.Add({name, cfg});
  }
  test::Collector<Result> results;
};

std::string Describe(const Cfg& cfg) {
  return std::to_string(cfg.can_bypass) + " " + std::to_string(cfg.nat_type) + " " +
         cfg.self_local_address.ToString() + " " + cfg.self_real_address.ToString();
}

sockaddr_storage V4(uint32_t address, uint16_t port) {
  sockaddr_storage storage{};
  auto* const v4 = reinterpret_cast<sockaddr_in*>(&storage);
  v4->sin_family = AF_INET;
  v4->sin_port = htons(port);
  v4->sin_addr.s_addr = htonl(address);
  return storage;
}

class StunClients : public testing::Test {
 protected:
  StunClients() { logging::SetMinLogLevel(logging::kWarning); }

  test::StunServer server_;
  Visitor visitor_;
};

TEST_F(StunClients, SpreadClientsOverTheFactorysThreads) {
  ASSERT_TRUE(server_.WaitUntilServing());
  const struct {
    int threads;
    std::vector<std::string> used;
  } kCases[] = {{1, {"stunclient0", "stunclient0", "stunclient0"}},
                {3, {"stunclient1", "stunclient2", "stunclient0"}}};
  for (const auto& c : kCases) {
    Visitor visitor;
    OrvelSTUNClientFactory factory(c.threads, {test::StunServer::kHost, "ignored"}, server_.port());
    EXPECT_THAT(factory.GetSTUNServerHostList(), ElementsAre(test::StunServer::kHost, "ignored"));
    std::vector<std::string> used;
    for (int i = 0; i < 3; ++i) {
      const auto client = factory.GetSTUNClient(test::StunServer::kHost);
      client->SetVistor(&visitor);
      client->StartGetNewHole(i == 0 ? "0.0.0.0" : "::");
      const std::vector<Result> results = visitor.results.Await(i + 1);
      ASSERT_EQ(results.size(), size_t(i + 1));
      const Result& result = results.back();
      used.push_back(result.thread);
      EXPECT_TRUE(result.cfg.can_bypass);
      EXPECT_EQ(result.cfg.nat_type, 1);
      EXPECT_THAT(result.cfg.self_local_address.ToString(), StartsWith("127.0.0.1:"));
      EXPECT_EQ(result.cfg.self_real_address, result.cfg.self_local_address);
    }
    EXPECT_EQ(used, c.used);
  }
}

TEST_F(StunClients, ReportToTheVisitorOfTheMomentOfTheRequest) {
  ASSERT_TRUE(server_.WaitUntilServing());
  OrvelSTUNClientFactory factory(1, {test::StunServer::kHost}, server_.port());
  const auto client = factory.GetSTUNClient(test::StunServer::kHost);
  client->StartGetNewHole(uint16_t{0});
  client->SetVistor(&visitor_);
  client->StartGetNewHole("127.0.0.1");
  // The second request ran after the first on the client's one thread.
  EXPECT_EQ(visitor_.results.Await(1).size(), 1u);
  test::Flush(factory.thread(0)->message_loop());
  EXPECT_EQ(visitor_.results.size(), 1u);
}

TEST_F(StunClients, ReportAFailureAsADefaultRecord) {
  OrvelSTUNClientFactory factory(1, {"0.0.0.0"}, 0);
  const auto client = factory.GetSTUNClient("0.0.0.0");
  client->SetVistor(&visitor_);
  client->StartGetNewHole("");
  EXPECT_EQ(Describe(visitor_.results.Await(1).at(0).cfg), "0 0 0.0.0.0:0 0.0.0.0:0");
}

TEST(StunResults, BecomeARecordOnlyAfterASuccessfulBinding) {
  StunClientResults_C results{};
  results.addrLocal = V4(0x0a000001, 5000);
  results.addrLocalLength = sizeof(sockaddr_in);
  results.addrMapped = V4(0xc6336401, 40000);
  results.addrMappedLength = sizeof(sockaddr_in);
  results.fBehaviorTestSuccess = 1;
  results.natType = 3;
  const struct {
    int binding, behavior;
    uint32_t mapped_length;
    std::string cfg;
  } kCases[] = {
      {0, 1, sizeof(sockaddr_in), "0 0 0.0.0.0:0 0.0.0.0:0"},
      {1, 0, sizeof(sockaddr_in), "1 0 10.0.0.1:5000 198.51.100.1:40000"},
      {1, 1, sizeof(sockaddr_in), "1 3 10.0.0.1:5000 198.51.100.1:40000"},
      {1, 1, 2, "1 3 10.0.0.1:5000 0.0.0.0:0"},
  };
  for (const auto& c : kCases) {
    results.fBindingTestSuccess = c.binding;
    results.fBehaviorTestSuccess = c.behavior;
    results.addrMappedLength = c.mapped_length;
    EXPECT_EQ(Describe(FromStunClientResults_C(results)), c.cfg);
  }
}

TEST(SavedEngines, ComeBackInTheOrderOfSaving) {
  logging::SetMinLogLevel(logging::kWarning);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), nullptr);
  const auto first = std::make_shared<OrvelLayerOneDirectConnection>();
  const auto second = std::make_shared<OrvelLayerOneDirectConnection>();
  SaveLayerOneDirectConnectInterface(first);
  SaveLayerOneDirectConnectInterface(second);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), first);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), second);
  EXPECT_EQ(GetLayerOneDirectConnectInterface(), nullptr);
}

}  // namespace
