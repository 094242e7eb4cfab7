/*
 * Tests what a running gateway tells the outside: SNMP counters, log lines, a TCP health port and
 * how it treats SIGPIPE. For the counters, a private snmpd starts first, the gateway joins it over
 * AgentX, and snmpget asks snmpd for a value. The relay is stopped and brought back to see the
 * health port and the counters follow. Most effects come with a delay, so the tests poll for them;
 * where a log line and a port belong together, they wait for the line first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "service/statistic/counters.h"
#include "support/gateway/gateway_test.h"
#include "support/tcp_client.h"

namespace test {
namespace {

// Debian's snmpd as the AgentX master on loopback, with the manager's tools to ask it. Neither it
// nor the gateway reads or writes the machine's own SNMP set-up.
bool Logged(const GatewayProcess& gateway, const std::string& text) {
  return gateway.Log().find(text) != std::string::npos;
}

class SnmpMaster {
 public:
  SnmpMaster() {
    // Set in the test process itself, before it starts the programs that are to inherit them.
    setenv("SNMP_PERSISTENT_DIR", dir_.File("persistent").c_str(), 1);
    setenv("SNMPCONFPATH", dir_.File("none").c_str(), 1);
    setenv("MIBS", "", 1);
    WriteFile(dir_.File("master.conf"),
              "master agentx\nagentXSocket tcp:localhost:" + std::to_string(agentx_port_) +
                  "\nagentXTimeout 20\nrocommunity test 127.0.0.1\n");
    // Started here and not in the member's initialiser, because the configuration file must be
    // written first. -C with -c makes snmpd read that file and no default one.
    master_.emplace(std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c",
                                             dir_.File("master.conf"), "-I", "-smux", address_});
  }

  testing::AssertionResult WaitUntilServing() {
    if (master_->WaitForOutput("NET-SNMP version")) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "snmpd does not start: " << master_->Output();
  }

  uint16_t agentx_port() const { return agentx_port_; }

  // The value of a counter of the gateway on `gateway_port`, or what the manager said instead.
  std::string Counter(uint16_t gateway_port, CounterIndex counter) const {
    // The instance is made of the gateway's port and the counter's index plus one: for port 3000
    // and index 4 it ends in .3000.5.1.0.
    const std::string instance = "1.3.6.1.4.1.57302.1." + std::to_string(gateway_port) + "." +
                                 std::to_string(counter + 1) + ".1.0";
    // -Oqv prints the bare value, without its name or type. One try of two seconds keeps a failed
    // query short, as the callers that poll ask again anyway.
    ChildProcess manager(
        {"snmpget", "-v2c", "-c", "test", "-Oqv", "-t", "2", "-r", "0", address_, instance});
    manager.Wait();
    // The line end is cut off so that callers can compare with a plain "1". An error text stays as
    // it is and shows up in the failure message.
    std::string value = manager.Output();
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

 private:
  const ScratchDir dir_;
  const uint16_t agentx_port_ = FreePort();
  const std::string address_ = "udp:127.0.0.1:" + std::to_string(FreePort());
  // Declared last so that it is destroyed first, before the folder with its configuration.
  std::optional<ChildProcess> master_;
};

class Monitoring : public GatewayTest {
 protected:
  // The master must serve before a test body starts the gateway that connects to it.
  void SetUp() override { ASSERT_TRUE(snmp_.WaitUntilServing()); }

  bool Logged(const std::string& text) const { return test::Logged(gateway_, text); }

  std::string Counter(CounterIndex counter) const {
    return snmp_.Counter(gateway_.port(), counter);
  }

  testing::AssertionResult AwaitCounter(CounterIndex counter, const std::string& value) {
    std::string last;
    // The predicate keeps its latest reading in `last`, so that a failure can say what the counter
    // stood at.
    if (Await([&] { return (last = Counter(counter)) == value; })) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "counter " << counter << " reads " << last;
  }

  GatewaySettings WithSnmp(GatewaySettings settings) const {
    // `settings` is a copy, so the SNMP keys join the test's own without touching the caller's
    // object.
    settings.config.insert({{"snmp_subagent_disabled", "0"},
                            {"snmp_master_agent_port", std::to_string(snmp_.agentx_port())}});
    return settings;
  }

  SnmpMaster snmp_;
};

TEST_F(Monitoring, TheHealthPortAndTheRelayCounterFollowTheRelayLink) {
  const uint16_t port = FreePort();
  // The connection is a temporary that closes at once, so each call is a fresh probe of the port.
  const auto healthy = [&] { return ConnectTcp(port).is_valid(); };
  ASSERT_TRUE(StartGateway(WithSnmp(
      {.config = {{"nginx_health_check", "1"}, {"nginx_health_check_port", std::to_string(port)}},
       .switches = {"--vmodule=fenrow=1"}})));
  ASSERT_TRUE(AwaitCounter(RelayConnectionStatus, "1"));
  // The restart counter is expected to read 1 once and 0 from then on. These two readings must
  // stay in this order, and an earlier query of this counter would take the 1 away.
  EXPECT_EQ(Counter(ServerRestartStatus), "1");
  EXPECT_EQ(Counter(ServerRestartStatus), "0");
  ASSERT_TRUE(Await([&] { return Logged("RELAY_CONNECTION_STATUS: 1"); }));
  EXPECT_TRUE(healthy());

  relay_.Die();
  EXPECT_TRUE(AwaitCounter(RelayConnectionStatus, "0"));
  // The line comes just before the listener closes.
  ASSERT_TRUE(Await([&] { return Logged("relay is down, stop health check server"); }));
  EXPECT_TRUE(Await([&] { return !healthy(); }));

  relay_.ComeBack();
  EXPECT_TRUE(AwaitCounter(RelayConnectionStatus, "1"));
  ASSERT_TRUE(Await([&] { return Logged("relay is up, start health check server"); }));
  EXPECT_TRUE(Await(healthy));
}

// The parameter file is applied before the statistics start, so its intervals hold from the
// first report on.
TEST_F(Monitoring, ReportsReachTheLogAndTheManagerAtTheIntervalsOfTheParameterFile) {
  ASSERT_TRUE(
      StartGateway(WithSnmp({.parameters = {{"monitor:epoll_loop_throughput", "1"},
                                            {"monitor:total_online_user", "1"},
                                            {"monitor:server_endpoint_counter_statistic", "1"}}})));
  TestDevice& device = AddDevice({.host = 7});
  ASSERT_TRUE(Connect(device));

  EXPECT_TRUE(Await([&] { return Logged("EpollLoop Throughput statistic: sent="); }));
  EXPECT_TRUE(AwaitCounter(OnlineConnectionNum, "1"));
  EXPECT_TRUE(Await([&] { return Counter(ConnectCHLONum) != "0"; }));
  // atoll gives 0 for text that does not start with a number, so an error message from the manager
  // keeps the wait going.
  EXPECT_TRUE(Await([&] { return std::atoll(Counter(UdpRecvPacketNum).c_str()) > 0; }));
  EXPECT_TRUE(Await([&] { return std::atoll(Counter(UdpSendPacketSize).c_str()) > 0; }));
}

class HealthPort : public GatewayTest {
 protected:
  bool Logged(const std::string& text) const { return test::Logged(gateway_, text); }
};

// The listener opens at start-up, before the relay link, and the first check closes it when the
// link is not up.
TEST_F(HealthPort, OpensWithoutTheRelayOnlyUntilTheFirstCheck) {
  const uint16_t port = FreePort();
  const auto healthy = [&] { return ConnectTcp(port).is_valid(); };
  // The relay's port is given, but system:relay_enabled=0 keeps the gateway from linking to it, so
  // the first check must find the link down.
  ASSERT_TRUE(gateway_.Start({.config = {{"relay", "127.0.0.1"},
                                         {"relay_port", std::to_string(relay_.port())},
                                         {"nginx_health_check", "1"},
                                         {"nginx_health_check_port", std::to_string(port)}},
                              .parameters = {{"system:relay_enabled", "0"}},
                              .switches = {"--vmodule=fenrow=1"}}));
  EXPECT_TRUE(Await(healthy));
  // The port was open before a check was logged, which shows that start-up opened it and not a
  // check.
  EXPECT_FALSE(Logged("RELAY_CONNECTION_STATUS"));

  ASSERT_TRUE(Await([&] { return Logged("RELAY_CONNECTION_STATUS: 0"); }));
  EXPECT_TRUE(Await([&] { return Logged("relay is down, stop health check server"); }));
  EXPECT_TRUE(Await([&] { return !healthy(); }));
  // The relay saw no gateway at all, so the 0 above does not come from a link that was made and
  // lost.
  EXPECT_EQ(relay_.Count(relay_type::kGateway), 0u);
}

TEST_F(HealthPort, IsNotOfferedWhenSwitchedOff) {
  const uint16_t port = FreePort();
  ASSERT_TRUE(StartGateway({.config = {{"nginx_health_check", "0"},
                                       {"nginx_health_check_port", std::to_string(port)}}}));
  EXPECT_FALSE(ConnectTcp(port).is_valid());
  // The text is also the start of nginx_health_check_port, so a log line about either key would
  // fail this.
  EXPECT_FALSE(Logged("nginx_health_check"));
}

using BrokenPipe = GatewayTest;

// The relay or the SNMP master may close its end while the gateway writes to it.
TEST_F(BrokenPipe, CannotEndTheGateway) {
  ASSERT_TRUE(StartGateway());
  std::ifstream status("/proc/" + std::to_string(gateway_.process().pid()) + "/status");
  std::string line;
  // Stops at the wanted line or at the end of the file; the assertion below tells the two apart.
  while (std::getline(status, line) && !line.starts_with("SigIgn:")) {
  }
  ASSERT_THAT(line, testing::StartsWith("SigIgn:"));
  // Seven characters make up "SigIgn:". strtoull skips the white space after it and reads the mask
  // as hexadecimal.
  const uint64_t ignored = std::strtoull(line.substr(7).c_str(), nullptr, 16);
  // Signal n has bit n-1 in the mask: SIGPIPE is 13 on Linux, so bit 12, 0x1000. With the signal
  // ignored, a write to a closed connection returns EPIPE instead of ending the process.
  EXPECT_TRUE(ignored & (uint64_t{1} << (SIGPIPE - 1))) << line;
}

}  // namespace
}  // namespace test
