#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/lazy_instance.h"
#include "base/message_loop/message_loop.h"
#include "common/orvel/text_util.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "service/collector/snmp_sub_agent.h"
#include "service/statistic/counters.h"
#include "service/statistic/report_control.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using testing::ElementsAre;
using Counters = std::map<uint32_t, uint64_t>;

// Those that are not 0.
Counters ReadCounters() {
  Counters counters;
  for (uint32_t i = 0; i < kCounterCount; ++i) {
    uint64_t value = 0;
    get_counter(static_cast<CounterIndex>(i), &value, sizeof(value));
    if (value != 0) counters[i] = value;
  }
  return counters;
}

template <typename T = uint64_t>
void Send(StatisticItem item, const std::vector<T>& values) {
  const size_t size = values.size() * sizeof(T);
  IReporter::SendReport(item, size, std::memcpy(std::malloc(size), values.data(), size));
}

TEST(Counters, TakeFourOrEightBytesAndTheFirstResetsWhenRead) {
  const uint64_t large = (uint64_t{1} << 32) + 5;
  const uint32_t largest_small = 0xffff'ffff;
  EXPECT_EQ(set_counter(ConnectCHLONum, &large, 8), 1);
  EXPECT_EQ(set_counter(ConnectCHLONum, &large, 6), 0);
  uint32_t low = 0;
  get_counter(ConnectCHLONum, &low, 4);
  EXPECT_EQ(low, 5u);

  add_counter(ConnectCHLONum, &largest_small, 4);
  set_counter(ServerRestartStatus, &low, 4);
  EXPECT_EQ(ReadCounters(), (Counters{{0, 5}, {3, large + largest_small}}));
  EXPECT_EQ(ReadCounters(), (Counters{{3, large + largest_small}}));
  EXPECT_THROW(set_counter(static_cast<CounterIndex>(19), &large, 8), std::out_of_range);
}

TEST(Reports, ThroughputAddsUpWhileTotalsAndStatesReplace) {
  param_enable_statistic.set(0);  // The health check needs counter 1 all the same.
  for (int round = 0; round < 2; ++round) {
    Send(kEpollLoopThroughput, {2048, 1024, 3, 4});
    Send(kRelayPortThroughput, {10, 20, 30, 40, 50, 60, 70, 80});
    Send(kServerEndpointCounterStatistic, {100, 101, 102, 103, 104, 105, 106, 107});
    Send<uint32_t>(kTotalOnlineUser, {7, 9});
    Send<uint32_t>(kRelayConnectionStatus, {1});
    Send(kRttStatistic, {1, 2});
  }
  EXPECT_EQ(ReadCounters(), (Counters{{1, 1},
                                      {2, 7},
                                      {3, 100},
                                      {4, 101},
                                      {5, 8},
                                      {6, 2048},
                                      {7, 6},
                                      {8, 4096},
                                      {9, 80},
                                      {10, 40},
                                      {11, 60},
                                      {12, 20},
                                      {13, 105},
                                      {14, 106},
                                      {15, 104},
                                      {16, 102},
                                      {17, 103},
                                      {18, 107}}));
}

TEST(Reports, EachItemWritesItsLine) {
  test::LogCapture log;
  std::vector<uint64_t> threads(20, 128);
  threads[0] = uint64_t{1} << 40;
  const uint64_t slaves[] = {127, 128, 256, 0, 0, 0, 0, 1024};

  IReporter::SendValues(kLayerOneSlave, std::span(slaves));
  Send(kLayerTwoThreadThroughput, threads);
  Send(kLayerTwoThreadThroughput, {128, 256});
  Send(kEpollLoopThroughput, {2048, 1024, 3, 4});
  Send<uint32_t>(kTotalOnlineUser, {7, 9});
  Send(kRttStatistic, {0xab, 25'999, 0x10, 1000, 0xcd});
  Send<uint32_t>(kRelayConnectionStatus, {1});
  Send(kRelayPortThroughput, {0, 1, 2, 3, 4, 5, 6, 7});
  Send(kServerEndpointCounterStatistic, {0, 1, 2, 3, 4, 5, 6, 7});

  EXPECT_THAT(
      log.messages(),
      ElementsAre("Slave statistic(kb): 0 1 2 0 0 0 0 8",
                  "L2 statistic(kb): 8589934592, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1",
                  "L2 statistic(kb): 1, 2",
                  "EpollLoop Throughput statistic: sent=16(kb) read=8(kb)",
                  "User count statistic: active=7 total=9",
                  "\t[2] RTT statistic: host_id: 0xab \t rtt=25(ms)",
                  "\t[4] RTT statistic: host_id: 0x10 \t rtt=1(ms)",
                  "relay_statics:  snd_data_indication_cnt= 4 send size = 5 "
                  "rcv_data_indication_cnt= 6 rcv size = 7 tcp_tx size= 0 tcp_rx size= 1 "
                  "tcp_tx packages= 2 tcp_rx packages= 3"));
}

TEST(ReportsDeathTest, AnUnknownItemIsFatal) {
  EXPECT_DEATH(Send(static_cast<StatisticItem>(8), {1}), "Type Mismatch");
}

// Notes each request as "<label><item>". The timers never stop, so neither may its life.
class NotingReporter : public IReporter {
 public:
  static NotingReporter* Create(char label) {
    static base::LeakyLazyInstance<std::map<char, NotingReporter>> reporters;
    return &reporters.Get().try_emplace(label, label).first->second;
  }

  static std::string Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  explicit NotingReporter(char label) : label_(label) {}

  void DoReport(StatisticItem item) override {
    std::lock_guard lock(mutex_);
    const size_t used = std::strlen(requests_);
    const bool right_thread = base::MessageLoop::current()->thread_name() == "Statistic";
    std::snprintf(requests_ + used, sizeof(requests_) - used,
                  right_thread ? "%c%d " : "wrong thread", label_, item);
  }

 private:
  static inline std::mutex mutex_;
  static inline char requests_[256];
  const char label_;
};

TEST(ReportControl, AsksForItemsOfOneIntervalInOrderAndNeverForThoseWithout) {
  ReportControl* control = ReportControl::GetInstance();
  control->RegisterReporter(NotingReporter::Create('a'), 4, kRelayPortThroughput, kLayerOneSlave,
                            kRelayConnectionStatus, kEpollLoopThroughput);
  control->RegisterReporter(NotingReporter::Create('b'), 2, kEpollLoopThroughput, kRttStatistic);
  param_enable_statistic.set(0);
  control->RegisterReporter(NotingReporter::Create('c'), 1, kEpollLoopThroughput);

  control->Init({{kLayerOneSlave, 0},
                 {kEpollLoopThroughput, 1},
                 {kTotalOnlineUser, 1},
                 {kRttStatistic, 3600},
                 {kRelayPortThroughput, 1}});
  const std::string two_rounds = "a2 b2 a6 a2 b2 a6 ";
  EXPECT_TRUE(test::WaitUntil([&] { return NotingReporter::Requests().starts_with(two_rounds); }))
      << NotingReporter::Requests();
}

// Keeps net-snmp, here and in child processes, away from the machine's files.
void IsolateNetSnmp(const std::string& directory) {
  setenv("SNMP_PERSISTENT_DIR", directory.c_str(), 1);
  setenv("SNMPCONFPATH", (directory + "/none").c_str(), 1);
  setenv("MIBS", "", 1);
  std::signal(SIGPIPE, SIG_IGN);
}

// In a process of its own, because the agent's thread never ends.
TEST(SnmpSubAgentDeathTest, StartsOnlyWhenSwitchedOnAndNeedsNoMasterForThat) {
  const auto run = [] {
    IsolateNetSnmp("/dev/null");
    const test::LogCapture log;
    for (const auto& [statistic, snmp] : {std::pair{1, 0}, {0, 1}, {1, 1}}) {
      param_enable_statistic.set(statistic);
      param_enable_snmp_subagent.set(snmp);
      ReportControl::GetInstance()->StartSubSnmpAgent(3000, test::FreePort());
    }
    const bool started = test::WaitUntil([] { return ReadCounters() == Counters{{0, 1}}; });
    ExitProcess(started && log.Count("snmp sub agent start, gateway_port=3000") == 1 ? 0 : 1);
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
}

// A real master agent on loopback, and a real manager that asks it.
class SnmpSubAgent : public testing::Test {
 protected:
  void SetUp() override {
    IsolateNetSnmp(dir_.path());
    test::WriteFile(dir_.File("master.conf"),
                    "master agentx\nagentXSocket tcp:localhost:" + std::to_string(agentx_port_) +
                        "\nagentXTimeout 20\nrwcommunity test 127.0.0.1\n");
    master_.emplace(std::vector<std::string>{"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c",
                                             dir_.File("master.conf"), "-I", "-smux", address_});
    ASSERT_TRUE(master_->WaitForOutput("NET-SNMP version")) << master_->Output();
  }

  void TearDown() override {
    stop_server(0);
    master_.reset();  // Ends the agent's wait.
    if (agent_.joinable()) agent_.join();
  }

  std::string Manager(const std::string& tool, const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {tool, "-v2c", "-c", "test", "-On", "-t", "20", address_};
    command.insert(command.end(), arguments.begin(), arguments.end());
    test::ChildProcess manager(command);
    manager.Wait();
    return manager.Output();
  }

  const test::ScratchDir dir_;
  const uint16_t agentx_port_ = test::FreePort();
  const std::string address_ = "udp:127.0.0.1:" + std::to_string(test::FreePort());
  std::optional<test::ChildProcess> master_;
  std::thread agent_;
};

TEST_F(SnmpSubAgent, ServesTheCountersReadOnlyUnderTheGatewayPort) {
  const auto instance = [](uint32_t counter) {
    return ".1.3.6.1.4.1.57302.1.3000." + std::to_string(counter + 1) + ".1.0";
  };
  std::vector<std::string> expected = {instance(0) + " = INTEGER: 1"};
  for (uint32_t i = 1; i < kCounterCount; ++i) {
    const uint64_t value = i == 5 ? 4'294'967'301 : 100 + i;
    set_counter(static_cast<CounterIndex>(i), &value, sizeof(value));
    const char* type = i == 1 ? " = INTEGER: " : i == 2 ? " = Gauge32: " : " = Counter64: ";
    expected.push_back(instance(i) + type + std::to_string(value));
  }

  agent_ = std::thread(start_snmp_subagent, 3000, agentx_port_);
  ASSERT_TRUE(test::WaitUntil([&] {
    return Manager("snmpget", {instance(18)}).find("Counter64") != std::string::npos;
  })) << master_->Output();

  const auto walk = [&] {
    return kry::SplitString(Manager("snmpwalk", {"1.3.6.1.4.1.57302"}), '\n');
  };
  EXPECT_EQ(walk(), expected);
  EXPECT_THAT(Manager("snmpset", {instance(1), "i", "5"}), testing::HasSubstr("notWritable"));
  expected[0] = instance(0) + " = INTEGER: 0";
  EXPECT_EQ(walk(), expected);
}

}  // namespace
