// How the bypass engine asks its STUN clients and matches their results to the requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "common/util/parameters.h"
#include "peer_socket.h"
#include "support/io/loops.h"

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Cfg = LayerOneDirectConnectCfg;
using Visitor = LayerOneDirectConnectVisitorInterface;

struct Requester final : Visitor {
  explicit Requester(int descriptor) : fd(descriptor) {}
  void OnNATNewHoleDone(Cfg) override {}
  void OnHoleTestDone(HoleTestResult) override {}
  int GetSocketFd() const override { return fd; }
  const int fd;
};

// Clients that note the detections they are asked for and report only when the test says so.
class Factory final : public STUNClientFactory {
 public:
  class Client final : public STUNClientInterface {
   public:
    Client(Factory* factory, std::string host) : factory_(factory), host_(std::move(host)) {}
    void SetVistor(STUNClientVistorInterface* visitor) override { visitor_ = visitor; }
    void StartGetNewHole(uint16_t) override {}
    void StartGetNewHole(std::string local_host) override {
      factory_->asked.push_back(host_ + " from " + local_host);
    }
    void Report(const Cfg& cfg) { visitor_->OnNATNewHoleDone(cfg); }

   private:
    Factory* const factory_;
    const std::string host_;
    STUNClientVistorInterface* visitor_ = nullptr;
  };

  explicit Factory(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}

  std::shared_ptr<STUNClientInterface> GetSTUNClient(const std::string& host) override {
    clients.push_back(std::make_shared<Client>(this, host));
    return clients.back();
  }
  std::vector<std::string> GetSTUNServerHostList() override { return hosts_; }

  std::vector<std::shared_ptr<Client>> clients;
  std::vector<std::string> asked;

 private:
  const std::vector<std::string> hosts_;
};

class Port final : public LayerOneByPassVisitorInterface {
 public:
  void OnNATNewHoleDone(int fd, Visitor* visitor, Cfg cfg) override {
    EXPECT_EQ(fd, static_cast<Requester*>(visitor)->fd);
    results.push_back(std::to_string(fd) + ": " + std::to_string(cfg.nat_type));
  }
  void OnHoleTestDone(int, Visitor*, HoleTestResult) override {}
  void OnL2ByPassDataIn(int, L2PacketList) override {}

  std::vector<std::string> results;
};

Cfg OfType(int nat_type) { return {.can_bypass = true, .nat_type = nat_type}; }

class Detection : public testing::Test {
 protected:
  Detection() { logging::SetMinLogLevel(logging::kWarning); }
  ~Detection() override { SetSystemDefaultSTUNClientFactory(nullptr); }

  std::shared_ptr<OrvelLayerOneDirectConnection> Engine(Factory* factory) {
    SetSystemDefaultSTUNClientFactory(factory);
    auto engine = std::make_shared<OrvelLayerOneDirectConnection>();
    engine->SetVistor(&port_);
    engine->ResetSTUNClient();
    return engine;
  }

  Port port_;
  Requester a_{100001}, b_{100002}, c_{100003};
};

TEST_F(Detection, GivesResultsToTheRequestsInTheirOrderWhicheverClientAnswers) {
  Factory factory({"stun-a", "stun-b", "stun-c"});
  const auto engine = Engine(&factory);
  ASSERT_EQ(factory.clients.size(), 2u);
  engine->SetHostIp("10.0.0.7");
  engine->StartNewHoleDetect(1, a_.fd, &a_, 0);
  engine->StartNewHoleDetectOnHost(b_.fd, &b_, 0, 3);
  engine->StartNewHoleDetect(0, c_.fd, &c_, 0);
  EXPECT_THAT(factory.asked,
              ElementsAre("stun-b from 10.0.0.7", "stun-a from 10.0.0.7", "stun-a from 10.0.0.7"));
  factory.clients[0]->Report(OfType(2));
  factory.clients[1]->Report(OfType(4));
  EXPECT_THAT(port_.results, ElementsAre("100001: 2", "100002: 4"));

  // A stopped descriptor's detection still runs; its result goes to nobody, and the next to the
  // next request.
  engine->StartNewHoleDetect(0, a_.fd, &a_, 0);
  engine->StopSocket(c_.fd);
  factory.clients[0]->Report(OfType(1));
  factory.clients[0]->Report(OfType(3));
  factory.clients[0]->Report(OfType(4));
  EXPECT_THAT(port_.results, ElementsAre("100001: 2", "100002: 4", "100001: 3"));
}

// A peer that sends its check request in a stream must not queue a detection for each one, nor
// make the other connections wait behind them.
TEST_F(Detection, AConnectionWaitsForOneDetectionAtATime) {
  Factory factory({"stun-a", "stun-b"});
  const auto engine = Engine(&factory);
  for (int i = 0; i < 100; ++i) engine->StartNewHoleDetect(i % 2, a_.fd, &a_, 0);
  engine->StartNewHoleDetect(0, b_.fd, &b_, 0);
  EXPECT_THAT(factory.asked, ElementsAre("stun-a from 0.0.0.0", "stun-a from 0.0.0.0"));
  factory.clients[0]->Report(OfType(1));
  factory.clients[0]->Report(OfType(2));
  factory.clients[0]->Report(OfType(3));
  EXPECT_THAT(port_.results, ElementsAre("100001: 1", "100002: 2"));

  // Once its result is in, a connection may ask again.
  engine->StartNewHoleDetect(1, a_.fd, &a_, 0);
  EXPECT_EQ(factory.asked.size(), 3u);

  // Stopping in between does not cancel the detection that runs, so the next request waits for it.
  for (int i = 0; i < 100; ++i) {
    engine->StopSocket(a_.fd);
    engine->StartNewHoleDetect(0, a_.fd, &a_, 0);
  }
  EXPECT_EQ(factory.asked.size(), 3u);
  factory.clients[1]->Report(OfType(4));
  factory.clients[0]->Report(OfType(1));
  EXPECT_THAT(port_.results, ElementsAre("100001: 1", "100002: 2", "100001: 4"));
}

TEST_F(Detection, ChoosesTheClientByTheIndexModuloTheHosts) {
  const struct {
    std::vector<std::string> hosts;
    std::vector<int> indexes;
    std::vector<std::string> asked;
  } kCases[] = {
      {{}, {0, 1}, {}},
      {{"a"}, {0, 1, 2}, {"a", "a", "a"}},
      {{"a", "b"}, {0, 1, 2, 3}, {"a", "b", "a", "b"}},
      {{"a", "b", "c"}, {0, 1, 2, 3}, {"a", "b", "b", "a"}},
  };
  for (const auto& c : kCases) {
    Factory factory(c.hosts);
    const auto engine = Engine(&factory);
    // A connection waits for one detection at a time, so each index has a connection of its own.
    std::vector<Requester> requesters;
    for (size_t i = 0; i < c.indexes.size(); ++i) requesters.emplace_back(100010 + i);
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      engine->StartNewHoleDetect(c.indexes[i], requesters[i].fd, &requesters[i], 0);
    }
    std::vector<std::string> asked;
    for (const std::string& request : factory.asked) asked.push_back(request.substr(0, 1));
    EXPECT_EQ(asked, c.asked) << c.hosts.size();
  }
}

TEST_F(Detection, DropsAResultThatNobodyWaitsFor) {
  Factory factory({"a"});
  const auto engine = Engine(&factory);
  factory.clients[0]->Report(OfType(1));
  engine->StartNewHoleDetect(0, a_.fd, &a_, 0);
  engine->SetVistor(nullptr);
  factory.clients[0]->Report(OfType(1));
  EXPECT_THAT(port_.results, IsEmpty());

  // Without a factory there is nobody to ask.
  SetSystemDefaultSTUNClientFactory(nullptr);
  engine->ResetSTUNClient();
  engine->SetVistor(&port_);
  engine->StartNewHoleDetect(0, a_.fd, &a_, 0);
  factory.clients[0]->Report(OfType(1));
  EXPECT_THAT(port_.results, IsEmpty());
}

TEST(SelectRandomPort, CyclesThroughTheRangeAndSkipsAPortInUse) {
  logging::SetMinLogLevel(logging::kWarning);
  OrvelLayerOneDirectConnection defaults;
  EXPECT_EQ(defaults.select_random_port(), 5001);

  const test::PeerSocket taken({net::IPAddressNumber{0, 0, 0, 0}, 0});
  const int in_use = taken.address().port();
  layerOne_bypass_min_port.set(in_use - 1);
  layerOne_bypass_max_port.set(in_use);
  OrvelLayerOneDirectConnection engine;
  EXPECT_EQ(engine.select_random_port(), 0);
  EXPECT_EQ(engine.select_random_port(), in_use - 1);
  EXPECT_EQ(engine.select_random_port(), 0);
  layerOne_bypass_min_port.set(5000);
  layerOne_bypass_max_port.set(10000);
}

}  // namespace
