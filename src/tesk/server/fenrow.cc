// The front gateway: start-up, then the tick loop. The process ends only by a signal, a test-case
// script or an error.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/at_exit.h"
#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/logging.h"
#include "base/strings/stringprintf.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection_counts.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/conf/config_text.h"
#include "common/orvel/system_util.h"
#include "common/orvel/version.h"
#include "common/util/file_configure_loader.h"
#include "common/util/log_config_watch.h"
#include "common/util/log_item.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "common/util/relay_settings.h"
#include "common/util/test_case_util.h"
#include "common/util/tick_alarm.h"
#include "runtests/relay_simulator.h"
#include "service/health_check/tcp_server.h"
#include "service/statistic/counters.h"
#include "service/statistic/report_control.h"
#include "tesk/server/gateway_log.h"

std::map<std::string, std::string>& GetDefaultConfig() {
  static std::map<std::string, std::string> defaults = {{"default_relay_address", "127.0.0.1"}};
  return defaults;
}

namespace {

using WallClock = std::chrono::system_clock;

constexpr char kLoopback[] = "127.0.0.1";
constexpr int kGatewayPortBase = 3000;
constexpr int kRelaySimulatorPortDistance = 17000;  // Above the gateway's port.
constexpr long long kLargestPort = 65535;
constexpr unsigned kDefaultMasterAgentPort = 1705;
constexpr unsigned kDefaultHealthCheckPort = 28080;
constexpr int kRelayCheckSeconds = 5;
constexpr int kDefaultGeneralThreads = 20;
constexpr std::chrono::microseconds kTick{1000};
constexpr std::chrono::microseconds kTickPoll{500};
constexpr uint64_t kTicksPerStatusLine = 10'000;

// Started by the main thread, and from then on controlled by the relay watcher alone.
health_check::TcpServer nginx_health_check_server;

struct GatewaySettings {
  std::string address = kLoopback;
  int port = g_port_offset + kGatewayPortBase;
  unsigned master_agent_port = kDefaultMasterAgentPort;
};

// The keys' numbers are unsigned 32-bit: cut to that width, 4294967296 would read as 0 and -5 as
// 4294967291, so a key would be switched off or a time-out made endless in silence.
std::optional<unsigned> Number(const FileConfigureLoader& config, const char* key) {
  if (!config.ExistConfigureItem(key)) return std::nullopt;
  const std::string text = config.GetString(key);
  const std::optional<long long> number = kry::ConfigTextToNumber(text);
  if (!number || !std::in_range<unsigned>(*number)) {
    LOG(ERROR) << key << " is not a number from 0 to " << UINT_MAX << ": " << text;
    ExitProcess(EXIT_FAILURE);
  }
  return static_cast<unsigned>(*number);
}

// A port that does not fit 16 bits would become another one in silence.
std::optional<long long> PortNumber(const std::string& text) {
  const std::optional<long long> port = kry::ConfigTextToNumber(text);
  if (!port || *port < 1 || *port > kLargestPort) return std::nullopt;
  return port;
}

std::optional<unsigned> Port(const FileConfigureLoader& config, const char* key) {
  if (!config.ExistConfigureItem(key)) return std::nullopt;
  const std::string text = config.GetString(key);
  const std::optional<long long> port = PortNumber(text);
  if (!port) {
    LOG(ERROR) << key << " is not a number from 1 to 65535: " << text;
    ExitProcess(EXIT_FAILURE);
  }
  return static_cast<unsigned>(*port);
}

// Every key of the start-up file that start-up reads. Any other is most likely misspelt.
constexpr std::string_view kConfigurationKeys[] = {"log_root",
                                                   "fgw",
                                                   "fgw_port",
                                                   "relay",
                                                   "relay_port",
                                                   "relay_keepalive_interval",
                                                   "simu_hop_disbled",
                                                   "snmp_subagent_disabled",
                                                   "snmp_master_agent",
                                                   "snmp_master_agent_port",
                                                   "nginx_health_check",
                                                   "nginx_health_check_host",
                                                   "nginx_health_check_port",
                                                   "max_sys_thread_dl_num_fgw",
                                                   "max_sys_thread_ul_num_fgw",
                                                   "max_sys_thread_dl_ul_num_fgw"};

void WarnOfUnreadKeys(const FileConfigureLoader& config) {
  for (const auto& [key, value] : config.GetConfigMap()) {
    LOG_IF(WARNING, std::ranges::find(kConfigurationKeys, key) == std::end(kConfigurationKeys))
        << "configure file key " << key << " is read by nothing, ignored";
  }
}

// Every switch that the program or its logging and tracing read. Any other is most likely
// misspelt, and would leave a default in force without a word.
constexpr std::string_view kSwitches[] = {
    "cfg", "ip", "port", "case", "relay", "v", "vmodule", "profiler-timing", "trace-to-console"};

void WarnOfUnreadSwitches(const base::CommandLine& command_line) {
  for (const auto& [name, value] : command_line.GetSwitches()) {
    if (std::ranges::find(kSwitches, name) != std::end(kSwitches)) continue;
    std::cerr << "switch --" << name << " is read by nothing, ignored" << std::endl;
    LOG(WARNING) << "switch --" << name << " is read by nothing, ignored";
  }
}

void InstallSignalHandlers() {
  std::signal(SIGINT, ShutdownApplication);
  std::signal(SIGQUIT, ShutdownApplication);
  std::signal(SIGPIPE, SIG_IGN);  // The relay or the SNMP master may go away at any time.
}

void StartTestCase(const base::FilePath& script, TestCaseUtil& test_case, GatewayLog& log) {
  const std::string log_path = script.ReplaceExtension(".log.txt").value();
  std::cerr << ".........run test case log in " << log_path << "  " << std::endl;
  log.OpenTestCaseLog(log_path);
  test_case.SetTestCaseFile(script.value().c_str(), /*at_start_up=*/true);
  logging::SetMinLogLevel(log_level.get());
}

FileConfigureLoader LoadConfiguration(const base::CommandLine& command_line) {
  if (!command_line.HasSwitch("cfg")) {
    VLOG(0) << "system configure file not found ,exit now -----------";
    VLOG(0) << "*********************";
    ExitProcess(EXIT_FAILURE);
  }
  FileConfigureLoader config;
  config.LoadFile(command_line.GetSwitchValueNative("cfg").c_str());
  return config;
}

// The file's keys override the switches. A port that does not fit 16 bits would become another.
GatewaySettings ReadListeningAddress(const base::CommandLine& command_line,
                                     const FileConfigureLoader& config) {
  GatewaySettings settings;
  std::string port_text = std::to_string(settings.port);
  if (command_line.HasSwitch("ip")) settings.address = command_line.GetSwitchValueNative("ip");
  if (command_line.HasSwitch("port")) port_text = command_line.GetSwitchValueNative("port");
  if (config.ExistConfigureItem("fgw")) {
    settings.address = config.GetString("fgw");
    VLOG(0) << "---setting fgw address from configure file to ip " << settings.address;
  }
  if (config.ExistConfigureItem("fgw_port")) {
    port_text = config.GetString("fgw_port");
    VLOG(0) << "---setting fgw port from configure file to port " << port_text;
  }
  const std::optional<long long> port = PortNumber(port_text);
  if (!port) {
    LOG(ERROR) << "the gateway port is not a number from 1 to 65535: " << port_text;
    ExitProcess(EXIT_FAILURE);
  }
  settings.port = static_cast<int>(*port);
  return settings;
}

void SetRelayAddress(const std::string& address) {
  std::snprintf(tesk_relay_tcp_address, sizeof tesk_relay_tcp_address, "%s", address.c_str());
}

void ResolveRelay(const std::string& name) {
  std::vector<std::string> addresses;
  if (!kry::nslookup_v4(name.c_str(), addresses)) {
    LOG(ERROR) << "nslookup_v4 for relay (" << name << ") fail!";
    ExitProcess(EXIT_FAILURE);
  }
  VLOG(0) << "nslookup_v4 for relay (" << name << ") success, result: " << addresses.front();
  SetRelayAddress(addresses.front());
}

void ReadRelaySettings(const FileConfigureLoader& config) {
  if (config.ExistConfigureItem("relay")) ResolveRelay(config.GetString("relay"));
  if (const auto port = Port(config, "relay_port")) {
    tesk_relay_tcp_port = *port;
    VLOG(0) << "---setting relay port from configure file to port " << *port;
  }
  if (const auto interval = Number(config, "relay_keepalive_interval")) {
    if (*interval != 0) tesk_relay_keepalive_interval = *interval;  // 0 would ping without pause.
    VLOG(0) << "---setting relay keepalive interval from configure file to port "
            << tesk_relay_keepalive_interval;
  }
  if (config.ExistConfigureItem("simu_hop_disbled")) {
    VLOG(0) << "---setting simu_hop_disbled ";
    SimuDisabledHopFeature();
  }
}

void ReadSnmpSettings(const FileConfigureLoader& config, GatewaySettings& settings) {
  if (const auto disabled = Number(config, "snmp_subagent_disabled")) {
    if (*disabled != 0) param_enable_snmp_subagent.set(0);
    VLOG(0) << "---setting snmp_subagent_disabled " << *disabled;
  }
  if (config.ExistConfigureItem("snmp_master_agent")) {
    VLOG(0) << "---setting snmp master agent address from configure file to ip "
            << config.GetString("snmp_master_agent");
  }
  if (const auto port = Port(config, "snmp_master_agent_port")) {
    settings.master_agent_port = *port;
    VLOG(0) << "---setting snmp master agent port from configure file to port " << *port;
  }
}

void start_nginx_health_check_server(const std::string& host, int port) {
  nginx_health_check_server.add_handler(host, port,
                                        std::make_shared<health_check::TcpPeekHandler>());
  nginx_health_check_server.start();
}

// Keeps the listener open exactly while the relay link is up.
[[noreturn]] void relay_connection_status_check_routine(int seconds) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    uint32_t status = 0;
    get_counter(RelayConnectionStatus, &status, sizeof status);
    VLOG(1) << "RELAY_CONNECTION_STATUS: " << status;
    if (status != 0 && !nginx_health_check_server.is_running()) {
      VLOG(0) << "relay is up, start health check server";
      nginx_health_check_server.start();
    } else if (status == 0 && nginx_health_check_server.is_running()) {
      VLOG(0) << "relay is down, stop health check server";
      nginx_health_check_server.stop();
    }
  }
}

void StartHealthCheck(const FileConfigureLoader& config) {
  if (Number(config, "nginx_health_check").value_or(0) == 0) return;
  const std::string host = config.GetString("nginx_health_check_host");
  const unsigned port = Port(config, "nginx_health_check_port").value_or(kDefaultHealthCheckPort);
  VLOG(0) << "---nginx_health_check is on";
  VLOG(0) << "---nginx_health_check_host: " << host;
  VLOG(0) << "---nginx_health_check_port: " << port;
  start_nginx_health_check_server(host, static_cast<int>(port));
  std::thread(relay_connection_status_check_routine, kRelayCheckSeconds).detach();
}

QUIC_THREAD_CFG ReadThreadCounts(const FileConfigureLoader& config) {
  const auto count = [&](const std::string& group, int usual, int least) {
    const std::string key = "max_sys_thread_" + group + "_num_fgw";
    const auto number = Number(config, key.c_str());
    if (!number) return usual;
    VLOG(0) << "--setting max_system_thread_" << group << "_num from configure file to fgw";
    // The three counts must add up in an int.
    if (*number > INT_MAX / 3 || static_cast<int>(*number) < least) {
      LOG(ERROR) << key << " must be a thread count of at least " << least;
      ExitProcess(EXIT_FAILURE);
    }
    return static_cast<int>(*number);
  };
  const int downlink = count("dl", 0, 0);
  const int uplink = count("ul", 0, 0);
  const int general = count("dl_ul", kDefaultGeneralThreads, 1);
  return {.downlink = downlink, .uplink = uplink, .total = downlink + uplink + general};
}

// Read from the parameter file at start-up. Crossed at run time, the lower of the two is where
// waiting streams resume.
void RefuseCrossedBacklogMarks() {
  const int high = param_relay_backlog_high_water.get();
  const int low = param_relay_backlog_low_water.get();
  if (low <= high) return;
  LOG(ERROR) << "system:relay_backlog_low_water (" << low
             << ") is above system:relay_backlog_high_water (" << high << ")";
  ExitProcess(EXIT_FAILURE);
}

// Without a relay the link would retry an empty name once a second for ever, saying so only in
// the log, while devices could never be admitted.
void RefuseMissingRelay(const base::CommandLine& command_line) {
  if (tesk_relay_tcp_address[0] != '\0' || command_line.HasSwitch("relay")) return;
  if (param_relay_enabled.get() == 0) return;
  LOG(ERROR) << "no relay: the configure file has no relay= key, and --relay is not given";
  ExitProcess(EXIT_FAILURE);
}

// The simulator's port follows the gateway's, so that two gateways on one machine each get their
// own; one that is taken, or would not fit, gives way to a free one.
void StartRelaySimulator(int gateway_port) {
  const int usual = gateway_port + kRelaySimulatorPortDistance;
  const uint16_t port = simu_tesk_relay_run(usual <= kLargestPort ? usual : 0);
  if (port == 0) {
    LOG(ERROR) << "the relay simulator cannot listen on loopback";
    ExitProcess(EXIT_FAILURE);
  }
  std::cerr << "relay simulator listening on " << kLoopback << ":" << port << std::endl;
  tesk_relay_tcp_flg = 1;
  tesk_relay_tcp_port = port;
  SetRelayAddress(kLoopback);
}

// The relay link reports its own status whenever that changes.
ConfigureSet ReportingIntervals() {
  return {{kLayerOneSlave, LayerOneSlaveStatistic.get()},
          {kLayerTwoThreadThroughput, LayerTwoThreadThroughput.get()},
          {kEpollLoopThroughput, EpollLoopThroughput.get()},
          {kTotalOnlineUser, TotalOnlineUserCounter.get()},
          {kRttStatistic, RttStatistic.get()},
          {kRelayPortThroughput, RelayPortThroughput.get()},
          {kServerEndpointCounterStatistic, ServerEendpointCounterStatistic.get()}};
}

// One status text on standard error, stamped with the tick's time, and in the log.
void WriteStatus(WallClock::time_point now, const std::string& status) {
  const time_t seconds = WallClock::to_time_t(now);
  const unsigned long microseconds =
      (now.time_since_epoch() / std::chrono::microseconds(1)) % 1'000'000;
  tm local{};
  localtime_r(&seconds, &local);
  std::fprintf(stderr, "[%04d-%02d-%02d-%02d-%02d-%02d-%02lu:%02lu] %s", local.tm_year + 1900,
               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
               microseconds / 1000, microseconds % 1000, status.c_str());
  VLOG(-1) << status;
}

// The client counts, as they always were, and then what strangers make the gateway hold, which
// the endpoint's own thread counts and writes.
void PrintStatusLine(WallClock::time_point now) {
  WriteStatus(
      now, base::StringPrintf("fgw:total online client count: %d  connected client: %d\n",
                              g_total_quic_server_cnt.load(), g_total_connected_client_cnt.load()));
  qc_gather_front_gate_way_holdings(
      [now](const StrangerHoldings& held) { WriteStatus(now, held.Describe()); });
}

// A clock that steps, either way, gives one tick.
WallClock::time_point WaitForNextTick(WallClock::time_point last_tick) {
  for (;;) {
    const WallClock::time_point now = WallClock::now();
    if (now < last_tick || now - last_tick > kTick) return now;
    std::this_thread::sleep_for(kTickPoll);
  }
}

[[noreturn]] void RunTickLoop(TestCaseUtil& test_case, GatewayLog& log) {
  WallClock::time_point now = WallClock::now();
  for (uint64_t tick = 1;; ++tick) {
    now = WaitForNextTick(now);
    LogItem::setCurrentTick(tick);
    test_case.StepNextTick(static_cast<unsigned>(tick));
    TestCaseTickUpdateCheck();
    if (tick % kTicksPerStatusLine == 0) PrintStatusLine(now);
    log.RotateWhenFull();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const base::AtExitManager exit_manager;
  InstallSignalHandlers();
  base::CommandLine::Init(argc, argv);
  const base::CommandLine& command_line = *base::CommandLine::ForCurrentProcess();
  std::cerr << "fenrow start run....,tesk_version:" << kry_get_version() << std::endl;

  g_port_offset = static_cast<int32_t>(getuid() % 100 * 100);
  set_coredump();

  GatewayLog log;
  TestCaseUtil test_case;
  if (command_line.HasSwitch("case")) {
    StartTestCase(command_line.GetSwitchValuePath("case"), test_case, log);
  }
  const FileConfigureLoader config = LoadConfiguration(command_line);
  log.Open(config.GetString("log_root"));
  WarnOfUnreadKeys(config);
  WarnOfUnreadSwitches(command_line);

  GatewaySettings settings = ReadListeningAddress(command_line, config);
  ReadRelaySettings(config);
  ReadSnmpSettings(config, settings);
  StartHealthCheck(config);
  VLOG(0) << "Self IP:" << settings.address << " port:" << settings.port;

  qc_module_init(FRONT_GATEWAY_MODE);
  tesk_module_thread_init();
  qc_epoll_module_init(ReadThreadCounts(config));
  if (command_line.HasSwitch("relay")) StartRelaySimulator(settings.port);

  StartLogConfigureFileWatch();
  RefuseCrossedBacklogMarks();
  RefuseMissingRelay(command_line);
  TestCaseTickUpdateCheck();
  ReportControl::GetInstance()->Init(ReportingIntervals());
  ReportControl::GetInstance()->StartSubSnmpAgent(settings.port, settings.master_agent_port);
  qc_create_front_gate_way(settings.address, static_cast<uint16_t>(settings.port));
  RunTickLoop(test_case, log);
}
