// The relay, the gateway or a device goes away and comes back.

#include <algorithm>
#include <map>

#include "support/gateway/gateway_test.h"
#include "support/tcp_client.h"

namespace test {
namespace {

constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;

// A master agent on loopback, and a manager that asks it for the gateway's counters.
class SnmpMaster {
 public:
  SnmpMaster() {
    WriteFile(directory_.File("master.conf"),
              "master agentx\nagentXSocket tcp:localhost:" + std::to_string(agentx_port_) +
                  "\nagentXTimeout 20\nrocommunity test 127.0.0.1\n");
    master_.emplace(
        std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c",
                                 directory_.File("master.conf"), "-I", "-smux", address_},
        isolated_);
    EXPECT_TRUE(master_->WaitForOutput("NET-SNMP version")) << master_->Output();
  }

  uint16_t agentx_port() const { return agentx_port_; }

  std::string Counter(uint16_t gateway_port, int index) const {
    ChildProcess manager({"snmpget", "-v2c", "-c", "test", "-Oqv", "-t", "20", address_,
                          ".1.3.6.1.4.1.57302.1." + std::to_string(gateway_port) + "." +
                              std::to_string(index + 1) + ".1.0"},
                         isolated_);
    manager.Wait();
    return manager.Output();
  }

 private:
  const ScratchDir directory_;
  const ChildProcess::Options isolated_ = {
      .environment = {"SNMP_PERSISTENT_DIR=" + directory_.path(),
                      "SNMPCONFPATH=" + directory_.File("none"), "MIBS="}};
  const uint16_t agentx_port_ = FreePort();
  const std::string address_ = "udp:127.0.0.1:" + std::to_string(FreePort());
  std::optional<ChildProcess> master_;
};

class Outage : public GatewayTest {
 protected:
  testing::AssertionResult ExchangeRecords() {
    Traffic traffic;
    traffic.AddFlowsBetween(alice_, bob_);
    traffic.Send(50);
    return Carry(traffic);
  }

  TestDevice& alice_ = AddKnownDevice({.host = kAlice, .word = 7, .keys = KeysOfHost(kAlice)});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .suite = 3, .keys = KeysOfHost(kBob)});
};

TEST_F(Outage, TheRelayDiesInMidMessageAndComesBack) {
  const SnmpMaster snmp;
  const uint16_t health_port = FreePort();
  const auto reports = [&](bool up) {
    return Await([&] {
      return ConnectTcp(health_port).is_valid() == up &&
             snmp.Counter(gateway_.port(), 1) == (up ? "1\n" : "0\n");
    });
  };
  ASSERT_TRUE(
      StartGateway({.config = {{"nginx_health_check", "1"},
                               {"nginx_health_check_host", "127.0.0.1"},
                               {"nginx_health_check_port", std::to_string(health_port)},
                               {"snmp_subagent_disabled", "0"},
                               {"snmp_master_agent_port", std::to_string(snmp.agentx_port())}}}));
  ASSERT_TRUE(Connect(bob_));
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(reports(true));

  Traffic traffic;
  traffic.AddFlowsBetween(alice_, bob_);
  traffic.Send(300);
  ASSERT_TRUE(Carry(traffic, [&] { return traffic.arrived() >= 300; }));
  const std::string message =
      RelayStream(kBob, kAlice, Frame(1, LayerTwoPacket(kBob, kAlice, std::string(500, 'x'))));
  relay_.Die(ScriptedRelay::Ending::kOrderly, message.substr(0, message.size() / 2));
  ASSERT_TRUE(reports(false));
  ASSERT_TRUE(Await([&] {
    traffic.ForgiveLosses();
    traffic.Step();
    return traffic.AllAtGateway();
  }));
  traffic.ForgiveLosses();

  relay_.ClearReceived();
  relay_.ComeBack();
  ASSERT_TRUE(Await([&] { return relay_.IsRegistered(kAlice) && relay_.IsRegistered(kBob); }));
  traffic.Send(100);
  ASSERT_TRUE(Carry(traffic));
  EXPECT_TRUE(reports(true));

  const std::vector<RelayMessage> registrations = relay_.Received(relay_type::kRegister);
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[0].host(), kAlice);
  EXPECT_EQ(registrations[1].host(), kBob);
  EXPECT_EQ(relay_.Count(relay_type::kGateway), 1u);
  EXPECT_EQ(relay_.Count(relay_type::kQuery), 0u);
}

TEST_F(Outage, TheRelayResetsTheLinkAndTrafficResumes) {
  ASSERT_TRUE(StartGateway({.config = {{"relay_keepalive_interval", "1"}}}));
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(Connect(bob_));
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(ExchangeRecords());
    relay_.Die(ScriptedRelay::Ending::kReset, RelayControl(kBob, kAlice, 0x44, "cut").substr(0, 7));
    relay_.ComeBack();
    ASSERT_TRUE(Await([&] { return relay_.IsRegistered(kAlice) && relay_.IsRegistered(kBob); }));
  }
  EXPECT_TRUE(ExchangeRecords());
  EXPECT_EQ(relay_.Count(relay_type::kQuery), 2u);
}

TEST_F(Outage, AHostWhoseQueryIsLostGetsInAfterTheWaitEnds) {
  // The removal of a connection draws on the strangers' budget.
  ASSERT_TRUE(StartGateway({.parameters = {kUnbudgetedStrangerLines}}));
  relay_.Drop(relay_type::kQuery);
  alice_.Connect();
  ASSERT_TRUE(AwaitAtRelay(relay_type::kQuery, kAlice));
  relay_.Release(relay_type::kQuery);

  ASSERT_TRUE(Await([&] { return gateway_.Log().find("RemoveClient") != std::string::npos; }));
  EXPECT_FALSE(alice_.answer());
  EXPECT_TRUE(Connect(alice_));
}

TEST_F(Outage, AHostWhoseQueryAfterAHopIsLostGetsInAfterTheWaitEnds) {
  ASSERT_TRUE(StartGateway());
  ASSERT_TRUE(Connect(alice_));
  relay_.Drop(relay_type::kQuery);
  alice_.Connect();  // With her connection id, at her next hop.
  ASSERT_TRUE(AwaitAtRelay(relay_type::kQuery, kAlice, 2));
  relay_.Release(relay_type::kQuery);

  ASSERT_TRUE(
      Await([&] { return gateway_.Log().find("no answer from the relay") != std::string::npos; },
            std::chrono::seconds(30)));
  EXPECT_FALSE(alice_.answer());
  EXPECT_TRUE(Connect(alice_));
}

TEST_F(Outage, TheRelayRefusesARegistrationAndHearsNoFrameOfThatHost) {
  ASSERT_TRUE(StartGateway());
  relay_.Refuse(relay_type::kRegister);
  ASSERT_TRUE(Connect(alice_));
  relay_.Release(relay_type::kRegister);
  ASSERT_TRUE(Connect(bob_));

  const std::pair<TestDevice*, uint32_t> kSenders[] = {{&alice_, kBob}, {&bob_, kAlice}};
  for (const auto& [sender, target] : kSenders) {
    for (const uint32_t stream : {stream_id::kStreamUp, stream_id::kDatagramUp}) {
      for (int i = 0; i < 10; ++i)
        sender->SendFrame(stream, LayerTwoPacket(target, sender->host(), "x"));
    }
  }
  ASSERT_TRUE(Await([&] {
    return std::ranges::all_of(kSenders, [](const auto& sender) {
      return sender.first->Delivered(stream_id::kStreamUp) &&
             sender.first->Delivered(stream_id::kDatagramUp);
    });
  }));
  // A notification leaves a connection's thread by the way of its frames, and so behind them.
  for (const auto& [sender, target] : kSenders) {
    sender->SendControl(0, 0x51, LittleEndian(sender->host()) + LittleEndian(0) + LittleEndian(12));
    ASSERT_TRUE(AwaitAtRelay(relay_type::kNotify, sender->host()));
  }

  std::map<uint32_t, size_t> frames_from;
  for (const uint8_t type : {relay_type::kStream, relay_type::kDatagram}) {
    for (const RelayMessage& message : relay_.Received(type)) ++frames_from[message.source()];
  }
  EXPECT_EQ(frames_from, (std::map<uint32_t, size_t>{{kBob, 20}}));
}

TEST_F(Outage, TheGatewayIsKilledAndADeviceReturnsAtItsNextHopWithItsRotatedKeys) {
  ASSERT_TRUE(StartGateway());
  alice_.SetRecording(true);
  ASSERT_TRUE(Connect(alice_));
  const std::string first_hello = alice_.sent().front();
  ASSERT_TRUE(Connect(bob_));
  alice_.RotateKeys();
  ASSERT_TRUE(ExchangeRecords());
  ASSERT_TRUE(AwaitAtRelay(relay_type::kSetKey, kAlice));
  ASSERT_NE(alice_.options().keys, KeysOfHost(kAlice));

  gateway_.Kill();
  relay_.ClearReceived();
  ASSERT_TRUE(StartGateway());

  // The relay's memory of the hop is what makes a recorded hello worthless.
  alice_.SendRaw(first_hello);
  ASSERT_TRUE(AwaitAtRelay(relay_type::kQuery, kAlice));

  EXPECT_EQ(alice_.options().hop, 600'000u);
  ASSERT_TRUE(Connect(alice_));
  ASSERT_TRUE(Connect(bob_));
  EXPECT_EQ(alice_.answer()->packet_number, 600'001u);
  EXPECT_TRUE(ExchangeRecords());
  EXPECT_EQ(relay_.Count(relay_type::kRegister, kAlice), 1u);
  EXPECT_EQ(relay_.Count(relay_type::kSetKey), 0u);
}

TEST_F(Outage, ADeviceRestartsWithAndWithoutAGoodbye) {
  ASSERT_TRUE(StartGateway());
  ASSERT_TRUE(Connect(bob_));
  for (uint64_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    alice_.ChangePort();
    ASSERT_TRUE(Connect(alice_));
    EXPECT_GT(alice_.answer()->packet_number, 400'000 + round * 200'000);
    ASSERT_TRUE(ExchangeRecords());
    if (round % 2 == 1) alice_.Close();
  }
}

TEST_F(Outage, TheRelayShutsAHostDownWhateverTheLowerWordOfItsConnection) {
  constexpr std::string_view kNoClients = "total online client count: 0  connected client: 0";
  // The removal of a connection draws on the strangers' budget.
  ASSERT_TRUE(StartGateway({.parameters = {kUnbudgetedStrangerLines}}));
  ASSERT_TRUE(Connect(alice_));  // Her connection id ends in 7.
  relay_.Send(RelayShutdown(kAlice));
  ASSERT_TRUE(AwaitAtRelay(relay_type::kShutdownAnswer, kAlice));
  // The counts are printed every 10,000 ticks.
  const auto counted_after_removal = [&] {
    const std::string log = gateway_.Log();
    const size_t removal = log.find("RemoveClient id=" + std::to_string(alice_.connection_id()));
    const size_t counts = log.rfind("total online client count: ");
    return removal != std::string::npos && counts != std::string::npos && counts > removal &&
           log.compare(counts, kNoClients.size(), kNoClients) == 0;
  };
  ASSERT_TRUE(Await(counted_after_removal, std::chrono::seconds(60)));
  EXPECT_EQ(relay_.Count(relay_type::kUnregister, kAlice), 0u);
  EXPECT_TRUE(Connect(alice_));
}

}  // namespace
}  // namespace test
