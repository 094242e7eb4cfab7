#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "base/log_rate_limiter.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "common/conf/lumo_endpoint_config.h"
#include "common/util/file_configure_loader.h"
#include "common/util/l2_auth_params.h"
#include "common/util/log_item.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "common/util/test_case_util.h"
#include "common/util/test_hooks.h"
#include "common/util/tick_alarm.h"
#include "include/orvel/semaphore.h"
#include "support/log_capture.h"
#include "support/paths.h"

namespace {

using testing::ElementsAre;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::IsEmpty;

constexpr auto Change = ParameterItem::handlerParameterChange;

std::vector<std::string> g_calls;

template <typename T>
void NoteNumbers(const char* group, const char* key, void* old_value, void* new_value) {
  g_calls.push_back(std::string(group) + ":" + key + " " +
                    std::to_string(*static_cast<T*>(old_value)) + ">" +
                    std::to_string(*static_cast<T*>(new_value)));
}

void NoteTexts(const char*, const char*, void* old_value, void* new_value) {
  g_calls.push_back(std::string(static_cast<char*>(old_value)) + ">" +
                    static_cast<char*>(new_value));
}

TEST(Parameter, AChangeByNameStoresLogsAndCallsTheHandler) {
  Parameter<int> small("g", "small", 5, NoteNumbers<int>, 0, 10);
  Parameter<int> twin("g", "small", 6);
  Parameter<long> large("g", "large", 1, NoteNumbers<long>);
  Parameter<std::string> text("g", "text", "old", NoteTexts);
  test::LogCapture log;

  EXPECT_EQ(small.set(7), 5);
  EXPECT_TRUE(Change("g", "small", "4"));
  EXPECT_TRUE(Change("g", "large", "5000000000"));
  Change("g", "text", "new");

  EXPECT_THAT(g_calls, ElementsAre("g:small 7>4", "g:large 1>5000000000", "old>new"));
  EXPECT_EQ(small.get(), 4);
  EXPECT_EQ(twin.get(), 4);
  EXPECT_EQ(large.get(), 5'000'000'000);
  EXPECT_EQ(text.get(), "new");
  EXPECT_EQ(log.Count("CallChangeHandler, param g:small from 6 to 4"), 1);
}

// A word would read as 0 and a number past its type would wrap, and either would be applied.
TEST(Parameter, AChangeByNameTakesOnlyAWholeNumberOfItsTypeWithinItsBounds) {
  Parameter<int> bounded("g", "bounded", 5, NoteNumbers<int>, 1, 10);
  Parameter<int> full("g", "full", 5);
  Parameter<long> large("g", "large", 5);
  const struct {
    const char* key;
    const char* text;
    bool taken;
  } kCases[] = {
      {"bounded", "10", true},
      {"bounded", "1", true},
      {"bounded", "+3", true},
      {"bounded", " 7", true},
      {"bounded", "11", false},
      {"bounded", "0", false},
      {"bounded", "-5", false},
      {"bounded", "abc", false},
      {"bounded", "", false},
      {"bounded", "12abc", false},
      {"bounded", "4M", false},
      {"bounded", "7 ", false},
      {"bounded", "3.5", false},
      {"full", "-2147483648", true},
      {"full", "2147483647", true},
      {"full", "2147483648", false},
      {"full", "4294967296", false},
      {"full", "-2147483649", false},
      {"full", "99999999999", false},
      {"large", "9223372036854775807", true},
      {"large", "9223372036854775808", false},
      {"large", "99999999999999999999", false},
      {"large", "6000000000x", false},
  };
  for (const auto& c : kCases) {
    Parameter<int>& number = std::string_view(c.key) == "bounded" ? bounded : full;
    const long before = std::string_view(c.key) == "large" ? large.get() : number.get();
    test::LogCapture log;
    EXPECT_EQ(Change("g", c.key, c.text), c.taken) << c.key << "=" << c.text;
    const long after = std::string_view(c.key) == "large" ? large.get() : number.get();
    if (c.taken) continue;
    EXPECT_EQ(after, before) << c.key << "=" << c.text;
    EXPECT_EQ(log.Count(std::string("parameter g:") + c.key + " refuses \"" + c.text + "\""), 1)
        << c.text;
  }
  EXPECT_THAT(g_calls,
              ElementsAre("g:bounded 5>10", "g:bounded 10>1", "g:bounded 1>3", "g:bounded 3>7"));
  EXPECT_EQ(bounded.get(), 7);
}

// What a mistake in a time-out, count or mark would do is worse than refusing it.
TEST(Parameter, TimeOutsCountsAndMarksRefuseWhatCanOnlyBeAMistake) {
  const struct {
    const char* key;
    const char* text;
  } kCases[] = {
      {"quic_connection_timeout", "-5"},
      {"quic_connection_timeout", "0"},
      {"quic_connection_timeout", "abc"},
      {"quic_chelo_timeout", "0"},
      {"buffer_node_count", "0"},
      {"relay_backlog_high_water", "4294967296"},
      {"relay_backlog_low_water", "2147483648"},
      {"relay_backlog_low_water", "-1"},
      {"host_query_flight_limit", "99999999999"},
      {"host_query_flight_limit", "abc"},
      {"host_query_rate", "-1"},
      {"logLevel", "abc"},
      {"initial_max_lumo_fd_number", "1000000"},
  };
  for (const auto& c : kCases) {
    test::LogCapture log;
    EXPECT_FALSE(Change("system", c.key, c.text)) << c.key << "=" << c.text;
  }
  EXPECT_EQ(param_quic_connection_timeout.get(), 60);
  EXPECT_EQ(param_relay_backlog_high_water.get(), 4 << 20);
  EXPECT_EQ(param_relay_backlog_low_water.get(), 1 << 20);
  EXPECT_EQ(param_host_query_flight_limit.get(), 1024);
  EXPECT_EQ(log_level.get(), 0);
  EXPECT_EQ(param_buffer_node_count.get(), 3);
  // Where 0 has a meaning, and the whole range elsewhere, stay as they were.
  EXPECT_TRUE(Change("system", "host_query_flight_limit", "0"));
  EXPECT_TRUE(Change("system", "bypass_min_port", "-1"));
  EXPECT_TRUE(Change("system", "initial_max_lumo_fd_number", "500000"));
}

TEST(Parameter, AnItemKeepsItsTypeAndUnregistersWhenItGoes) {
  test::LogCapture log;
  {
    float ratio = 1;
    ParameterItem item("g", "ratio", &ratio, nullptr, 0.f, 1.f);
    EXPECT_FALSE(Change("g", "ratio", "2.5"));
    EXPECT_FALSE(Change("g", "ratio", "0.5x"));
    EXPECT_TRUE(Change("g", "ratio", "0.5"));
    item.setValue(9);
    item.setValue("9");
    EXPECT_EQ(item.getFloatValue(), 0.5f);
    EXPECT_EQ(item.getIntValue(), 0);
    EXPECT_EQ(item.getStringValue(), std::nullopt);
  }
  Change("g", "ratio", "3");
  EXPECT_EQ(log.Count("ParameterItem::handlerParameterChange error ,param g:ratio not found  "), 1);
}

TEST(Parameter, HandlersMoveToTheTestRunThreadOnceItExists) {
  static kry::semaphore called(0);
  Parameter<std::string> text("g", "text", "old", [](auto group, auto key, void* from, void* to) {
    NoteTexts(group, key, from, to);
    g_calls.push_back(base::MessageLoop::current()->thread_name());
    called.signal();
  });
  init_test_run_thread();
  Change("g", "text", std::string("new").c_str());
  called.wait();
  EXPECT_THAT(g_calls, ElementsAre("old>new", "test_run_thread"));
}

TEST(Parameter, MayBeReadAndDestroyedWhileAnotherThreadChangesIt) {
  logging::SetMinLogLevel(logging::kError);
  const std::string first(100, 'a');
  const std::string second(200, 'b');
  Parameter<std::string> text("g", "text", first);
  Parameter<int> number("g", "number", 0);
  std::jthread changer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      Change("g", "text", (i % 2 ? first : second).c_str());
      Change("g", "number", std::to_string(i % 2).c_str());
      Change("g", "passing", "1");
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const auto passing = std::make_unique<LogItem>(LogItem::kInfo, "g", "passing", LogItem::kOff);
    const std::string value = text.get();
    ASSERT_TRUE(value == first || value == second);
    ASSERT_LE(number.get(), 1);
    if (*passing) {
      ASSERT_STREQ(passing->Name(), "passing");
    }
  }
}

// Scripts and log-configuration files name these, so a name is as fixed as a wire format. Also
// registered are those that nothing in this program reads.
TEST(ParameterCatalogue, RegistersEveryNameOnceWithItsDefault) {
  const struct {
    const char* name;
    long value;
    ParameterItem::Type type = ParameterItem::kInt;
  } kDefaults[] = {
      {"system:init_database", 0},
      {"system:bgw_enabled", 1},
      {"system:app_server_enabled", 1},
      {"system:relay_enabled", 1},
      {"system:L2_enabled", 1},
      {"system:udp_repeater_enabled", 0},
      {"system:null_encrypt_disabled", 0},
      {"system:quic_connection_timeout_ue", 30},
      {"system:quic_connection_timeout", 60},
      {"system:quic_chelo_timeout", 10},
      {"system:initial_lumo_fd_number", 1},
      {"system:initial_max_lumo_fd_number", 20001},
      {"system:ignore_recv_number_value", 0},
      {"system:add_quic_reserve_bits_in_packet", 1},
      {"system:max_key_exchange_number", 281'470'681'743'360, ParameterItem::kInt64},
      {"system:key_exchange_interval", 1'728'000},
      {"system:increase_lumo_fd_number", 1000},
      {"system:max_L1_reconnect_count", 3},
      {"system:fetch_tcp", 1},
      {"system:buffer_tcp", 1},
      {"system:fetch_udp", 1},
      {"system:buffer_udp", 1},
      {"system:memory_dump", 0},
      {"system:protocol_thread_num", 20},
      {"system:DumpHop", 0},
      {"system:DumpAllL2Data", 0},
      {"system:AppServer_DlSlaveCnt", 3},
      {"system:AppServer_UlSlaveCnt", 1},
      {"system:logLevel", 0},
      {"system:stranger_log_budget", 10240},
      {"system:enable_packet_history", 0},
      {"system:buffer_node_count", 3},
      {"system:client_mtu_enabled", 0},
      {"system:enable_ue_L2_timeout", 1},
      {"system:enable_l2_large_window", 0},
      {"system:enable_bypass", 1},
      {"system:bypass_min_port", 5000},
      {"system:bypass_max_port", 10000},
      {"system:net_closed", 0},
      {"system:mem_log_on", 0},
      {"system:ue_max_log_size", 50'000'000, ParameterItem::kInt64},
      {"test:L2DataTestEnd", 0},
      {"test:key_client_msg_filter", 255},
      {"test:enable_statistic", 1},
      {"test:enable_snmp_subagent", 1},
      {"test:enable_large_flowcontrol_window", 0},
      {"test:test_service_mode", 0},
      {"monitor:layer_one_slave", 60},
      {"monitor:layer_two_thread_throughput", 60},
      {"monitor:epoll_loop_throughput", 60},
      {"monitor:total_online_user", 60},
      {"monitor:rtt_statistic", 60},
      {"monitor:relay_port_throughput", 60},
      {"monitor:server_endpoint_counter_statistic", 60},
      {"ProxyService:TcpPort", 1080},
      {"ProxyService:UdpPort", 1081},
      {"ProxyService:Workers", 10},
      {"ProxyService:StepLog", 0},
      {"DnsService:Port", 51},
      {"DNSService:Workers", 1},
      {"EAPService:Port", 1090},
      {"EAPService:Workers", 1},
      {"kryd_policy:Port", 1091},
      {"kry_policy_poller:WaitTimeout", 2000},
      {"socket:InfoLog", 0},
      {"socket:DebugLog", 0},
      {"nwtcp:DebugLog", 0},
      {"nwtcp:InfoLog", 0},
      {"nwtcp:ios_nw_read_max_len", 320000},
      {"key:DebugLog", 0},
      {"socket:multiPoller", 0},
      {"socket:EpollPoller", 0},
      {"Server:QuicServer", 0},
      {"hook:Quilan", 0},
      {"socket:TRX", 0},
      {"db:MySQL", 0},
      {"vpn:Debug", 0},
      {"vpn:Infor", 0},
      {"NAT_HOLE:Infor", 1},
      {"NAT_HOLE:Debug", 0},
      {"vpn:DnsDebug", 0},
      {"cipher:Infor", 0},
      {"system:epoll_port", 0},
      {"KRY:", 1},
      {"test:enable_snmp_log", 0},
  };
  kry::LumoEndpointConfig& store = *kry::LumoEndpointConfig::GetInstance();
  for (const auto& [name, value, type] : kDefaults) {
    const auto observers = store.FindAllObservers(name);
    ASSERT_EQ(observers.size(), 1u) << name;
    ASSERT_EQ(observers.front()->GetObserverType(), ParameterItem::OBSERVER_TYPE) << name;
    const auto* item = static_cast<const ParameterItem*>(observers.front());
    EXPECT_EQ(item->getType(), type) << name;
    EXPECT_EQ(type == ParameterItem::kInt64 ? item->getInt64Value() : item->getIntValue(), value)
        << name;
  }
  EXPECT_THAT(store.FindAllObservers("dnsservice:Port"), IsEmpty());
}

TEST(ParameterCatalogue, HandlersReachWhatTheySwitch) {
  static std::vector<bool> history;
  Change("system", "enable_packet_history", "7");
  SetPacketHistoryLogHandler([](bool enabled) { history.push_back(enabled); });
  Change("system", "enable_packet_history", "0");
  EXPECT_THAT(history, ElementsAre(true, false));

  Change("test", "L2DataTestEnd", "0");
  EXPECT_EQ(exit_flg, 1);

  Change("system", "logLevel", "3");
  EXPECT_EQ(logging::GetMinLogLevel(), 3);

  Change("system", "stranger_log_budget", "500");
  EXPECT_EQ(base::LogBudget::Shared().bytes_per_second(), 500u);
  EXPECT_FALSE(Change("system", "stranger_log_budget", "-5"));
  EXPECT_EQ(base::LogBudget::Shared().bytes_per_second(), 500u);
  Change("system", "stranger_log_budget", "0");
  EXPECT_EQ(base::LogBudget::Shared().bytes_per_second(), 0u);
}

class ConfigFile : public testing::Test {
 protected:
  const char* Write(const std::string& contents) {
    test::WriteFile(path_, contents);
    return path_.c_str();
  }

  const test::ScratchDir dir_;
  const std::string path_ = dir_.File("file");
};

TEST_F(ConfigFile, LinesAreCleanedAndSplitAtTheFirstEqualsSign) {
  const std::string long_value(511 - 5, 'v');
  FileConfigureLoader loader;
  testing::internal::CaptureStdout();
  EXPECT_EQ(loader.LoadFile(Write("# comment\n"
                                  "name = two words # remark\n"
                                  "x\n"
                                  "xy\n"
                                  "sum==1\r\n"
                                  "=keyless\n"
                                  "tab=a\tb\n"
                                  "twice=1\n"
                                  "long=" +
                                  long_value + "rest=2\ntwice=2")),
            0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "configure file line  4 error ,missed = !!!\n");
  EXPECT_EQ(loader.GetConfigMap(), (kry::ConfigMap{{"name", "twowords"},
                                                   {"sum", "=1"},
                                                   {"", "keyless"},
                                                   {"tab", "a\tb"},
                                                   {"twice", "2"},
                                                   {"long", long_value},
                                                   {"rest", "2"}}));
}

TEST_F(ConfigFile, GivesNumbersAndLists) {
  FileConfigureLoader loader;
  loader.LoadFile(Write("mixed=12ab\nword=ab\n"));
  loader.LoadFile(Write("list=a,,b,\n"));
  unsigned value = 9;
  EXPECT_FALSE(loader.GetUint32("absent", value));
  EXPECT_EQ(value, 9u);
  EXPECT_TRUE(loader.GetUint32("mixed", value));
  EXPECT_EQ(value, 12u);
  EXPECT_TRUE(loader.GetUint32("word", value));
  EXPECT_EQ(value, 0u);
  EXPECT_THAT(loader.GetStringList("list"), ElementsAre("a", "", "b"));
  EXPECT_THAT(loader.GetStringList("absent"), IsEmpty());
}

TEST_F(ConfigFile, AuthenticationFieldsMayFillTheirWholeWidth) {
  AUTH_L2_CLIENT_PARAMS params;
  std::memset(&params, 'x', sizeof(params));
  ReadL2AuthParams(
      Write("dev_prov_pinhash=" + std::string(130, 'h') + "\ndev_prov_dev_os_type=linux"), params);
  EXPECT_THAT(params.pin_hash, testing::Each('h'));
  EXPECT_THAT(params.pin_code, testing::Each('\0'));
  EXPECT_STREQ(params.os_type, "linux");
}

TEST(ConfigFileDeathTest, AFileThatCannotBeReadEndsTheProcess) {
  EXPECT_EXIT(FileConfigureLoader().LoadFile("/no/such"), ExitedWithCode(1),
              "open param file/no/such failed!");
  EXPECT_EXIT(FileConfigureLoader().LoadFile("/"), ExitedWithCode(1), "open param file/ failed!");
}

using Script = ConfigFile;

TEST_F(Script, AppliesEachChangeAtItsTick) {
  TestCaseUtil runner;
  testing::internal::CaptureStdout();
  runner.SetTestCaseFile(
      Write("param.system:logLevel = 1\n"
            "param.no:value\n"
            "param.no_group=a:b\n"
            "[T=10]\n"
            "param.system:logLevel=2\n"
            "End:20\n"));
  for (unsigned tick = 1; tick <= 21; ++tick) {
    runner.StepNextTick(tick);
    EXPECT_EQ(log_level.get(), tick < 10 ? 1 : 2) << tick;
    EXPECT_EQ(runner.End(), tick == 20) << tick;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "case file line  2error ,missed = !!!\n"
            "\ncase file line  3error ,missed = !!!\n"
            "\ncase file " +
                path_ + " line 6 end tick 20\n");
}

// At start-up the program would run with a setting that it was not given; later the old one stays.
TEST_F(Script, ARefusedValueEndsStartUpAndIsKeptOutOnceRunning) {
  EXPECT_EXIT(TestCaseUtil().SetTestCaseFile(Write("param.system:quic_connection_timeout=-5\n"),
                                             /*at_start_up=*/true),
              ExitedWithCode(1), "parameter system:quic_connection_timeout refuses \"-5\"");
  test::LogCapture log;
  TestCaseUtil runner;
  runner.SetTestCaseFile(Write("param.system:quic_connection_timeout=30\n"
                               "[T=2]\n"
                               "param.system:quic_connection_timeout=abc\n"
                               "param.system:host_query_flight_limit=99999999999\n"),
                         /*at_start_up=*/true);
  EXPECT_EQ(param_quic_connection_timeout.get(), 30);
  for (unsigned tick = 1; tick <= 2; ++tick) runner.StepNextTick(tick);
  EXPECT_EQ(param_quic_connection_timeout.get(), 30);
  EXPECT_EQ(param_host_query_flight_limit.get(), 1024);
  EXPECT_EQ(log.Count("parameter system:quic_connection_timeout refuses \"abc\": it takes a whole "
                      "number from 1 to 2147483647, and stays 30"),
            1);
  EXPECT_EQ(log.Count("parameter system:host_query_flight_limit refuses"), 1);
}

// A parameter file that is read once, or watched, is applied up to its first tick, with a word for
// the lines left out. A tick that is not in the future ended the program with the status of a
// finished run: at start-up it is refused like a value, and later the program goes on.
TEST_F(Script, AFileOfSettingsStopsAtItsFirstTickAndRefusesOneInThePast) {
  EXPECT_EXIT(TestCaseUtil().ApplySettingsFile(
                  Write("param.system:logLevel=1\n[T=0]\nparam.system:logLevel=2\n"),
                  /*at_start_up=*/true),
              ExitedWithCode(1), "line 2: a tick that is not in the future");
  const struct {
    const char* mark;
    bool at_start_up;
    const char* said;
  } kCases[] = {
      {"[T=0]", false, "line 2: a tick that is not in the future"},
      {"[T=5]", true, "line 2: a parameter file is applied up to its first tick or end mark"},
      {"End:9", true, "line 2: a parameter file is applied up to its first tick or end mark"},
  };
  int timeout = 30;
  for (const auto& c : kCases) {
    test::LogCapture log;
    ++timeout;
    TestCaseUtil().ApplySettingsFile(
        Write("param.system:quic_connection_timeout=" + std::to_string(timeout) + "\n" + c.mark +
              "\nparam.system:quic_connection_timeout=-5\nparam.system:logLevel=2\n"),
        c.at_start_up);
    EXPECT_EQ(param_quic_connection_timeout.get(), timeout) << c.mark;
    EXPECT_EQ(log_level.get(), 0) << c.mark;
    EXPECT_EQ(log.Count(c.said), 1) << c.mark;
  }
}

TEST_F(Script, NamesAChangeThatNoParameterTakesInOneWarning) {
  test::LogCapture log;
  TestCaseUtil runner;
  runner.SetTestCaseFile(
      Write("param.system:key_exchange_intervall=5\n"
            "param.system:key_exchange_interval=5\n"));
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.severity == logging::kWarning) warnings.push_back(line.message);
  }
  EXPECT_THAT(warnings, ElementsAre(HasSubstr("param system:key_exchange_intervall not found")));
  EXPECT_EQ(param_key_exchange_interval.get(), 5);
}

TEST_F(Script, ARunnerWithoutAFileSurvivesTheTickWrappingToZero) {
  TestCaseUtil runner;
  testing::internal::CaptureStdout();
  runner.SetTestCaseFile("/no/such");
  runner.StepNextTick(0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open param file /no/such failed !\n");
}

TEST(ProcessEndDeathTest, SkipsExitHandlersAndKeepsTheStatus) {
  const auto run_script_into_the_past = [] {
    std::atexit(std::abort);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    TestCaseUtil runner;
    {
      const test::ScratchDir dir;
      test::WriteFile(dir.File("case"), "[T=5]\n[T=5]\n");
      runner.SetTestCaseFile(dir.File("case").c_str());
    }
    runner.StepNextTick(5);
  };
  EXPECT_EXIT(run_script_into_the_past(), ExitedWithCode(0),
              "line 2  error ,current_tick = 5 current_wait_tick = 5");

  const auto interrupt = [] {
    std::atexit(std::abort);
    signal(SIGINT, ShutdownApplication);
    raise(SIGINT);
  };
  EXPECT_EXIT(interrupt(), ExitedWithCode(0), "");
}

TEST(TestHooksDeathTest, OnlyTheTestServiceStartsAClientTestAndNoneIsSupported) {
  const auto config = std::make_shared<kry::LumoEndpointConfig>();
  const auto connect = [&](const char* services) {
    config->AddConfigItemsFromStringMap({{"enabled_service", services}});
    ClientL2ConnectionEvtNotify(config, 1, kLayerTwoConnectionResult, true, 0, nullptr);
  };
  connect("ProxyService, TestServices");
  EXPECT_DEATH(connect("ProxyService, TestService"), "unsupported test_service_mode 0");

  LumoSetAppServerHostName(std::string(70, 'h').c_str());
  EXPECT_EQ(LumoGetAppServerHostName(), std::string(63, 'h'));
}

class ActionAlarm : public TickAlarm {
 public:
  explicit ActionAlarm(std::function<void()> action)
      : TickAlarm("test"), action_(std::move(action)) {}

 private:
  void OnTickAlarm() override { action_(); }

  const std::function<void()> action_;
};

TEST(TickAlarm, FiresOnItsTickAndMayChangeOtherAlarms) {
  std::string trace;
  std::unique_ptr<ActionAlarm> doomed;
  ActionAlarm repeating([&] { trace += "r"; });
  ActionAlarm at_once([&] {
    trace += "0";
    doomed.reset();
  });
  ActionAlarm canceller([&] {
    trace += "c";
    repeating.Cancel();
  });
  doomed = std::make_unique<ActionAlarm>([&] { trace += "!"; });

  doomed->Set(1, true);
  canceller.Set(2, false);
  canceller.Set(4, false);
  at_once.Set(0, false);
  repeating.Set(2, true);
  for (int tick = 1; tick <= 6; ++tick) {
    TestCaseTickUpdateCheck();
    trace += "|";
  }
  EXPECT_EQ(trace, "0|r||rc|||");
}

}  // namespace
