#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/byte_io.h"
#include "base/strings/stringprintf.h"
#include "common/SharedOutInterface/host_id.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_host_aggregation.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/util/parameters.h"
#include "platform/app_server_system.h"
#include "support/child_process.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace test {
namespace {

class SilentSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}
};

// A back gateway reads the host id of a link in network byte order.
TEST(HostAggregationTest, LinksAreNamedAsABackGatewayReadsThem) {
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(1), 0x0100000000000000u);
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(LinkHostId(1, 1)), 0x0100001000000000u);
  EXPECT_EQ(LayerOneHostAggregation::ConnectionIdOfLink(LinkHostId(0x01020304, 7)),
            0x0403027100000000u);
}

// The request names eight links at most, one direction entry each.
TEST(HostAggregationDeathTest, CountsThatDoNotFitTheRequestStopTheProcess) {
  struct Case {
    int downlink;
    int uplink;
  };
  for (const Case c : {Case{-1, 3}, Case{3, -1}, Case{8, 0}, Case{4, 4}}) {
    EXPECT_DEATH(
        {
          AppServer_DlSlaveCnt.set(c.downlink);
          AppServer_UlSlaveCnt.set(c.uplink);
          SilentSystem system;
          TeskClientLayerOneEngine engine(&system);
          LayerOneHostAggregation aggregation(1, {}, {.host_id = 1}, &engine);
          aggregation.Start({});
        },
        "Check failed: downlink_count_ >= 0")
        << c.downlink << " and " << c.uplink;
  }
}

constexpr uint32_t kMaster = 1;
constexpr uint32_t kNotReady = 10012;

// The layer-1 links that have come up, by host id.
class LinkWatcher final : public platform::EndpointObserver {
 public:
  void OnEngineEvent(const platform::EngineEvent& event) override {
    if (event.from == TESK_LAYER_1 && event.type == kEngineEventConnectionUp) {
      up.Add(static_cast<uint32_t>(event.subject));
    }
  }
  void OnConnectionResult(const platform::ConnectionResult&) override {}

  Collector<uint32_t> up;
};

// Stands in for the aggregation as the handler of the gateway's answers, and turns the first three
// into "ask again" before it passes them on.
class AnswerScript final : public CtrlIndicationHandle {
 public:
  explicit AnswerScript(LayerOneHostAggregation* aggregation) : aggregation_(aggregation) {}

  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE type, CtrlIndicationHead header,
                            const uint8_t* data, int length) override {
    base::LittleEndianReader reader(base::AsBytes(data, length));
    uint32_t master = 0;
    uint32_t result = 0;
    if (!reader.Read(master) || !reader.Read(result)) return;
    gateway_answers.Add(result);
    std::array<uint8_t, 8> answer;
    base::LittleEndianWriter(answer).Write<uint32_t>(master).Write<uint32_t>(
        gateway_answers.size() <= 3 ? kNotReady : result);
    aggregation_->HandleCtrlIndication(type, header, answer.data(), answer.size());
  }

  Collector<uint32_t> gateway_answers;

 private:
  LayerOneHostAggregation* const aggregation_;
};

// An app server in this process with its master connected to a back gateway, which a relay serves.
class HostAggregationPathTest : public testing::Test {
 protected:
  void TearDown() override {
    for (auto* process : {&relay_, &back_}) {
      if (*process) {
        EXPECT_EQ((*process)->Output().find("Sanitizer"), std::string::npos)
            << (*process)->Output();
      }
    }
  }

  testing::AssertionResult StartNetwork() {
    relay_.emplace(std::vector<std::string>{ProgramPath("fenrow-relay"),
                                            "--port=" + std::to_string(relay_port_)});
    if (!relay_->WaitForOutput("relay listening")) return Failed("relay", *relay_);
    back_.emplace(std::vector<std::string>{ProgramPath("fenrow-back-gateway"),
                                           "--listen=127.0.0.1:" + std::to_string(back_port_),
                                           "--relay=127.0.0.1:" + std::to_string(relay_port_)});
    if (!back_->WaitForOutput("back gateway listening")) return Failed("back gateway", *back_);
    return testing::AssertionSuccess();
  }

  static testing::AssertionResult Failed(const char* name, ChildProcess& process) {
    return testing::AssertionFailure() << name << " did not start:\n" << process.Output();
  }

  ScratchDir scratch_;
  const uint16_t relay_port_ = FreePort();
  const uint16_t back_port_ = FreePort();
  std::optional<ChildProcess> relay_, back_;
};

TEST_F(HostAggregationPathTest, AsksAgainUntilAdmittedAndThenConnectsEachSlaveOnce) {
  ASSERT_TRUE(StartNetwork());
  LinkWatcher& links = Immortal<LinkWatcher>();
  // Without links of its own, so that the aggregation below is the only one.
  platform::AppServerSystem& server = Immortal<platform::AppServerSystem>(
      platform::EndpointSettings{.host_id = kMaster,
                                 .local_address = {127, 0, 0, 1},
                                 .gateways = {Loopback(back_port_)},
                                 .store_path = scratch_.File("server.db"),
                                 .protocol_threads = 8},
      platform::AppServerSettings{}, &links);
  const LogCapture log;
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitUntil([&] { return links.up.size() >= 1; }));
  // The defaults: three downlinks and one uplink.
  AppServer_DlSlaveCnt.set(3);
  AppServer_UlSlaveCnt.set(1);

  TeskClientLayerOneEngine& engine = server.layer_one();
  LayerOneHostAggregation& aggregation = Immortal<LayerOneHostAggregation>(
      kMaster, Loopback(),
      CLIENT_L1_CONNECTION_PARAM{
          .host_id = kMaster, .GwIp = "127.0.0.1", .GwPort = back_port_, .is_slave = true},
      &engine);
  AnswerScript& script = Immortal<AnswerScript>(&aggregation);
  {
    // Until the script has taken the answers over, the request stays here.
    LoopStall stall(engine.GetClientLayerOneInforByUeId(kMaster).runtime);
    RunOn(server.engine_loop(), [&] {
      aggregation.Start(Loopback(back_port_));
      engine.RegisterCtrlIndicationHandle(kMaster, TESK_LAYER_1, TESK_CONTROL_ADD_MULTIHOST_RSP,
                                          &script);
    });
  }

  const std::vector<uint32_t> slaves = {0x10000001, 0x20000001, 0x30000001, 0x40000001};
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<uint32_t> up = links.up.Await(0);
    return std::ranges::all_of(slaves, [&](uint32_t id) { return std::ranges::count(up, id); });
  })) << testing::PrintToString(links.up.Await(0));

  // Every request was the same, and the gateway admitted each.
  EXPECT_EQ(script.gateway_answers.Await(4), (std::vector<uint32_t>{0, 0, 0, 0}));
  EXPECT_EQ(log.Count("type= TESK_CONTROL_ADD_MULTIHOST_REQ datalen=16"), 4);
  const std::array<uint8_t, 16> expected = {0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                                            0x01, 0x02, 0x02, 0x02, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(RunOn(server.engine_loop(), [&] { return aggregation.last_request(); }), expected);

  // Each slave once, named as a back gateway reads it.
  const std::vector<uint32_t> up = links.up.Await(0);
  for (const uint32_t slave : slaves) EXPECT_EQ(std::ranges::count(up, slave), 1) << slave;
  EXPECT_EQ(RunOn(server.engine_loop(),
                  [&] { return engine.GetClientLayerOneInforByUeId(slaves[0]).connection_id; }),
            0x0100001000000000u);
  EXPECT_TRUE(WaitUntil([&] {
    return !RunOn(server.engine_loop(), [&] { return aggregation.IsAllSlaveOffline(); });
  }));

  // The port knew of three downlinks beside the master before it was given the first slave.
  const std::vector<std::string> lines = log.messages();
  const auto configured = std::ranges::find_if(lines, [](const std::string& line) {
    return line.find("SlaveDataLinks::SetDataLinkConfig, thread_idx->slave_idx = 5->1") !=
           std::string::npos;
  });
  const auto enabled = std::ranges::find_if(lines, [](const std::string& line) {
    return line.find("LumoSocketLowPort::EnableLayerOneSlaveNode") != std::string::npos;
  });
  ASSERT_NE(configured, lines.end());
  EXPECT_LT(configured, enabled);
  EXPECT_EQ(log.Count("LumoSocketLowPort::EnableLayerOneSlaveNode"), 4);
}

}  // namespace
}  // namespace test
