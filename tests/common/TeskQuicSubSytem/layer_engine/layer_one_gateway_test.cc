// A device's layer 1 against the real gateway in its own process, behind a scripted relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings/stringprintf.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "engine_rig.h"
#include "support/gateway/gateway_process.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/relay/scripted_relay.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace test {
namespace {

constexpr uint32_t kHost = 0x01020304;
constexpr uint64_t kConnectionId = uint64_t{kHost} << 32;
// Without traffic, a connection notices a dead gateway at its idle time-out.
constexpr std::chrono::seconds kReconnectPatience{120};

struct Result {
  bool operator==(const Result&) const = default;

  uint32_t ue_id;
  CONNECTION_NOTIFY_TYPE kind;
  bool success;
  int error_code;
};

void CollectResult(uint32_t ue_id, CONNECTION_NOTIFY_TYPE kind, bool success, int error_code,
                   void* context) {
  static_cast<Collector<Result>*>(context)->Add({ue_id, kind, success, error_code});
}

struct Indication {
  bool operator==(const Indication&) const = default;

  int handler;
  uint32_t target;
  uint32_t host;
  std::string data;
};

// Collects what it is given. The first of a pair hands its type over to the second when it is
// called, from inside its call.
class CollectingHandler final : public CtrlIndicationHandle {
 public:
  CollectingHandler(int number, Collector<Indication>& indications)
      : number_(number), indications_(indications) {}

  void HandOverTo(TeskClientLayerOneEngine* engine, CtrlIndicationHandle* next) {
    engine_ = engine;
    next_ = next;
  }

  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                            const uint8_t* data, int length) override {
    indications_.Add({number_, header.target_host_id, header.host_id,
                      std::string(reinterpret_cast<const char*>(data), length)});
    if (next_) engine_->RegisterCtrlIndicationHandle(kHost, TESK_LAYER_1, type, next_);
  }

 private:
  const int number_;
  Collector<Indication>& indications_;
  TeskClientLayerOneEngine* engine_ = nullptr;
  CtrlIndicationHandle* next_ = nullptr;
};

class LayerOneGatewayTest : public ::testing::Test,
                            protected EngineRig<HostEventSystem, TeskClientLayerOneEngine> {
 protected:
  LayerOneGatewayTest() { StartEngine(UE_CLIENT_MODE); }

  ~LayerOneGatewayTest() override {
    RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByHostID(kHost, kQcEngineClose); });
    EXPECT_TRUE(WaitUntil([&] {
      return !system_.L1QuicEngine()->GetEndPointAddrById(kConnectionId, nullptr, nullptr);
    }));
  }

  void TearDown() override {
    const std::string trouble = gateway_.Trouble();
    EXPECT_TRUE(trouble.empty()) << trouble;
  }

  // Starts or restarts the gateway on its port, and waits for its registration with the relay.
  testing::AssertionResult StartGateway() {
    const size_t registrations = relay_.Count(relay_type::kGateway);
    if (!gateway_.Start(
            {.config = {{"relay", "127.0.0.1"}, {"relay_port", std::to_string(relay_.port())}}})) {
      return testing::AssertionFailure() << "the gateway does not listen: " << gateway_.Trouble();
    }
    if (!WaitUntil([&] { return relay_.Count(relay_type::kGateway) > registrations; })) {
      return testing::AssertionFailure() << "the gateway does not register with the relay";
    }
    return testing::AssertionSuccess();
  }

  void Connect(uint32_t host = kHost) {
    const int created = RunOn(thread_.message_loop(), [&] {
      const int id =
          engine_.createClientLayerOneEndPoint(host, uint64_t{host} << 32, host, Loopback(),
                                               Loopback(gateway_.port()), kDirectionDUL, 0);
      engine_.DoLayerOneQuicConnection(
          host, {.host_id = host, .callback = &CollectResult, .context = &results_});
      return id;
    });
    ASSERT_EQ(created, static_cast<int>(host));
  }

  // Back to this host through the gateway and the relay, which routes it to its target.
  void SendToSelf(const std::string& data) {
    engine_.SendCtrlInidicationFromClient(kHost, TESK_LAYER_1, TESK_CONTROL_IND_STOP_L1_BYPASS,
                                          kHost, reinterpret_cast<const uint8_t*>(data.data()),
                                          static_cast<int>(data.size()));
  }

  // The hop that the gateway expects the host to number its next connection from.
  uint64_t RelaysSendHop() const { return relay_.Host(kHost).send_hop; }

  ScriptedRelay relay_;
  GatewayProcess gateway_;
  // The engine thread and the protocol threads may still use these when the test ends.
  Collector<Result>& results_ = Immortal<Collector<Result>>();
  Collector<Indication>& indications_ = Immortal<Collector<Indication>>();
};

TEST_F(LayerOneGatewayTest, ComesBackByItselfAtALaterHopAfterTheGatewayRestarts) {
  ASSERT_TRUE(StartGateway());
  Connect();
  const Result up{kHost, kLayerOneConnectionResult, true, 0};
  ASSERT_EQ(results_.Await(1), std::vector{up});
  ASSERT_TRUE(relay_.WaitForHost(relay_type::kRegister, kHost));

  // An indication's handler may replace itself while it runs.
  CollectingHandler& first = Immortal<CollectingHandler>(1, indications_);
  CollectingHandler& second = Immortal<CollectingHandler>(2, indications_);
  first.HandOverTo(&engine_, &second);
  engine_.RegisterCtrlIndicationHandle(kHost, TESK_LAYER_1, TESK_CONTROL_IND_STOP_L1_BYPASS,
                                       &first);
  SendToSelf("before");
  ASSERT_EQ(indications_.Await(1), (std::vector<Indication>{{1, kHost, kHost, "before"}}));
  const uint64_t first_hop = RelaysSendHop();

  gateway_.Kill();
  const size_t events_before_restart = system_.events.size();
  ASSERT_TRUE(StartGateway());
  ASSERT_TRUE(WaitUntil([&] { return results_.size() >= 2; }, kReconnectPatience));
  EXPECT_EQ(results_.Await(2), (std::vector{up, up}));
  ASSERT_TRUE(relay_.WaitForHost(relay_type::kRegister, kHost, 2));
  EXPECT_GT(RelaysSendHop(), first_hop);

  // The host's layer 1 went down and came up again, and layer 2 heard of both.
  const std::vector<std::string> all = system_.events.Await(0);
  const std::vector<std::string> events(all.begin() + events_before_restart, all.end());
  const auto at = [&](const std::string& event) { return std::ranges::find(events, event); };
  const std::string down = "event 1 L1>L2 1020304", back = "event 2 L1>L2 1020304";
  ASSERT_NE(at(down), events.end());
  EXPECT_GT(at(back), at(down));

  // The handler that took over stays across the reconnection.
  SendToSelf("after");
  EXPECT_EQ(indications_.Await(2),
            (std::vector<Indication>{{1, kHost, kHost, "before"}, {2, kHost, kHost, "after"}}));
}

// A refused host is not connected again: each cause has its events, and only a refusal that the
// gateway answers as such reaches the callback.
TEST_F(LayerOneGatewayTest, ARefusedHostHearsItsCauseAndIsNotConnectedAgain) {
  constexpr uint32_t kProhibited = kHost + 1;
  constexpr uint32_t kWithoutBalance = kHost + 2;
  relay_.SetHost(kProhibited, {.state = 2});
  relay_.SetHost(kWithoutBalance, {.state = 3});
  ASSERT_TRUE(StartGateway());
  for (const uint32_t host : {kProhibited, kWithoutBalance}) {
    Connect(host);
    EXPECT_TRUE(WaitUntil([&] {
      return !system_.L1QuicEngine()->GetEndPointAddrById(uint64_t{host} << 32, nullptr, nullptr);
    })) << std::hex
        << host;
  }
  const auto events_about = [&](uint32_t host) {
    std::vector<std::string> about;
    for (const std::string& event : system_.events.Await(0)) {
      if (event.ends_with(base::StringPrintf(" %x", host))) about.push_back(event);
    }
    return about;
  };
  EXPECT_TRUE(WaitUntil([&] { return events_about(kProhibited).size() >= 2; }));
  EXPECT_TRUE(WaitUntil([&] { return events_about(kWithoutBalance).size() >= 2; }));
  Flush(thread_.message_loop());

  EXPECT_EQ(events_about(kProhibited),
            (std::vector<std::string>{"event 1 L1>L2 1020305", "event 4 L1>L1 1020305"}));
  EXPECT_EQ(events_about(kWithoutBalance),
            (std::vector<std::string>{"event 13 L1>L2 1020306", "event 1 L1>L2 1020306"}));
  EXPECT_EQ(results_.Await(0),
            (std::vector<Result>{{kWithoutBalance, kLayerOneConnectionResult, false, 10015}}));
  for (const uint32_t host : {kProhibited, kWithoutBalance}) {
    EXPECT_EQ(relay_.Count(relay_type::kQuery, host), 1u) << std::hex << host;
    RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByHostID(host, kQcEngineClose); });
  }
}

}  // namespace
}  // namespace test
