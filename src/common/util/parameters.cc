#include "common/util/parameters.h"

#include <algorithm>
#include <atomic>

#include "base/log_rate_limiter.h"
#include "base/logging.h"

namespace {

// Constant-initialised, so that a static initialiser of another file can register its handler.
constinit std::atomic<PacketHistoryLogHandler> g_packet_history_handler = nullptr;
constinit std::atomic<bool> g_packet_history_on = false;

// The least values of the time-outs, counts, limits and marks, below which a setting can only be
// a mistake: a negative count, or a time-out of 0 that drops every connection at once.
constexpr int kNotNegative = 0;
constexpr int kAtLeastOne = 1;

}  // namespace

Parameter<int> param_bgw_enabled("system", "bgw_enabled", 1);
Parameter<int> param_app_server_enabled("system", "app_server_enabled", 1);
Parameter<int> param_relay_enabled("system", "relay_enabled", 1);
Parameter<int> param_L2_enabled("system", "L2_enabled", 1);
Parameter<int> param_udp_repeater_enabled("system", "udp_repeater_enabled", 0);
Parameter<int> param_max_system_thread_num("system", "protocol_thread_num", 20);
Parameter<int> disabled_ue_net("system", "net_closed", 0);

Parameter<int> param_quic_connection_timeout_ue("system", "quic_connection_timeout_ue", 30, nullptr,
                                                kAtLeastOne);
Parameter<int> param_quic_connection_timeout("system", "quic_connection_timeout", 60, nullptr,
                                             kAtLeastOne);
Parameter<int> param_quic_handshake_timeout("system", "quic_chelo_timeout", 10, nullptr,
                                            kAtLeastOne);
Parameter<int> ignore_recv_number("system", "ignore_recv_number_value", 0);
Parameter<int> add_quic_reserve_bits("system", "add_quic_reserve_bits_in_packet", 1);
Parameter<int> param_Max_L1_Reconnect_Count("system", "max_L1_reconnect_count", 3, nullptr,
                                            kNotNegative);
Parameter<int> param_client_mtu_enabled("system", "client_mtu_enabled", 0);
Parameter<int> param_enable_ue_L2_timeout("system", "enable_ue_L2_timeout", 1);
Parameter<int> enable_l2_large_window("system", "enable_l2_large_window", 0);
Parameter<int> param_enable_large_flowcontrol_window("test", "enable_large_flowcontrol_window", 0);
Parameter<int> AppServer_DlSlaveCnt("system", "AppServer_DlSlaveCnt", 3);
Parameter<int> AppServer_UlSlaveCnt("system", "AppServer_UlSlaveCnt", 1);

Parameter<int> param_encrypt_disabled("system", "null_encrypt_disabled", 0);
Parameter<std::string> param_placeholder_key("system", "placeholder_key", "9051906290519062");
Parameter<long> param_key_exchange_number("system", "max_key_exchange_number", 0xffff'0000'0000);
Parameter<int> param_key_exchange_interval("system", "key_exchange_interval", 1'728'000, nullptr,
                                           kAtLeastOne);
Parameter<int> param_key_exchange_client_msg_filter("test", "key_client_msg_filter", 255);

Parameter<int> param_min_lumo_fd_number("system", "initial_lumo_fd_number", 1, nullptr,
                                        kNotNegative, kMostLumoDescriptors);
Parameter<int> param_max_lumo_fd_number("system", "initial_max_lumo_fd_number", 20001, nullptr,
                                        kNotNegative, kMostLumoDescriptors);
Parameter<int> param_increase_lumo_fd_number("system", "increase_lumo_fd_number", 1000, nullptr,
                                             kNotNegative);
Parameter<int> param_fetch_tcp_data("system", "fetch_tcp", 1);
Parameter<int> param_buffer_tcp_data("system", "buffer_tcp", 1);
Parameter<int> param_fetch_udp_data("system", "fetch_udp", 1);
Parameter<int> param_buffer_udp_data("system", "buffer_udp", 1);
// A round of no nodes sends nothing, and every application socket would stall.
Parameter<int> param_buffer_node_count("system", "buffer_node_count", 3, nullptr, kAtLeastOne);

Parameter<int> param_relay_host_hold_limit("system", "relay_host_hold_limit", 4 << 20, nullptr,
                                           kNotNegative);
Parameter<int> param_relay_backlog_high_water("system", "relay_backlog_high_water", 4 << 20,
                                              nullptr, kNotNegative);
Parameter<int> param_relay_backlog_low_water("system", "relay_backlog_low_water", 1 << 20, nullptr,
                                             kNotNegative);
Parameter<int> param_closed_remote_limit("system", "closed_remote_limit", 256, nullptr,
                                         kNotNegative);
Parameter<int> param_connect_record_limit("system", "connect_record_limit", 256, nullptr,
                                          kNotNegative);
Parameter<int> param_gap_bytes_limit("system", "gap_bytes_limit", 16 << 20, nullptr, kNotNegative);
Parameter<int> param_fetch_ahead_total_limit("system", "fetch_ahead_total_limit", 256 << 20,
                                             nullptr, kNotNegative);
Parameter<int> param_peer_socket_share("system", "peer_socket_share", 5'000, nullptr, kNotNegative);
Parameter<int> param_relay_indication_hold_limit("system", "relay_indication_hold_limit", 256 << 10,
                                                 nullptr, kNotNegative);
Parameter<int> param_host_query_flight_limit("system", "host_query_flight_limit", 1'024, nullptr,
                                             kNotNegative);
Parameter<int> param_host_query_rate("system", "host_query_rate", 10'000, nullptr, kNotNegative);
Parameter<int> param_waiting_address_limit("system", "waiting_address_limit", 4'096, nullptr,
                                           kNotNegative);
Parameter<int> param_stranger_datagram_limit("system", "stranger_datagram_limit", 1'024, nullptr,
                                             kNotNegative);
Parameter<int> param_host_answer_hold_ms("system", "host_answer_hold_ms", 3'000, nullptr,
                                         kNotNegative);
Parameter<int> param_udp_receive_buffer("system", "udp_receive_buffer", 32 << 20, nullptr,
                                        kNotNegative);

Parameter<int> enable_layerOne_bypass("system", "enable_bypass", 1);
Parameter<int> layerOne_bypass_min_port("system", "bypass_min_port", 5000);
Parameter<int> layerOne_bypass_max_port("system", "bypass_max_port", 10000);

Parameter<int> log_level("system", "logLevel", 0, LogLevelChangeNotify);
Parameter<int> param_stranger_log_budget("system", "stranger_log_budget",
                                         base::LogBudget::kBytesPerSecond,
                                         StrangerLogBudgetChangeNotify, kNotNegative);
Parameter<int> ParamQuicPacketHistory("system", "enable_packet_history", 0,
                                      OnPacketHistoryLogParamChangeNotify);
Parameter<int> DumpMemoryEnabled("system", "memory_dump", 0);
Parameter<int> DumpPacketHop("system", "DumpHop", 0);
Parameter<int> DumpAllL2Data("system", "DumpAllL2Data", 0);

Parameter<int> param_enable_statistic("test", "enable_statistic", 1);
Parameter<int> param_enable_snmp_subagent("test", "enable_snmp_subagent", 1);
Parameter<int> LayerOneSlaveStatistic("monitor", "layer_one_slave", 60, nullptr, kNotNegative);
Parameter<int> LayerTwoThreadThroughput("monitor", "layer_two_thread_throughput", 60, nullptr,
                                        kNotNegative);
Parameter<int> EpollLoopThroughput("monitor", "epoll_loop_throughput", 60, nullptr, kNotNegative);
Parameter<int> TotalOnlineUserCounter("monitor", "total_online_user", 60, nullptr, kNotNegative);
Parameter<int> RttStatistic("monitor", "rtt_statistic", 60, nullptr, kNotNegative);
Parameter<int> RelayPortThroughput("monitor", "relay_port_throughput", 60, nullptr, kNotNegative);
Parameter<int> ServerEendpointCounterStatistic("monitor", "server_endpoint_counter_statistic", 60,
                                               nullptr, kNotNegative);

Parameter<int> ProxyTcpPort("ProxyService", "TcpPort", 1080);
Parameter<int> ProxyUdpPort("ProxyService", "UdpPort", 1081);
Parameter<int> ProxyWorkerCnt("ProxyService", "Workers", 10);
Parameter<int> ProxyStepLog("ProxyService", "StepLog", 0);
Parameter<int> DnsPort("DnsService", "Port", 51);
Parameter<int> DnsWorkerCnt("DNSService", "Workers", 1);
Parameter<int> EAPPort("EAPService", "Port", 1090);
Parameter<int> EAPWorkerCnt("EAPService", "Workers", 1);
Parameter<int> PolicySynchorPort("kryd_policy", "Port", 1091);
Parameter<int> PolicyPollerWaitTimeout("kry_policy_poller", "WaitTimeout", 2000);

bool quic_protocol_encrypt_disabled() { return param_encrypt_disabled.get() != 0; }
bool enabled_fetch_tcp_data() { return param_fetch_tcp_data.get() != 0; }
bool enabled_buffer_tcp_data() { return param_buffer_tcp_data.get() != 0; }
bool enabled_fetch_udp_data() { return param_fetch_udp_data.get() != 0; }
bool enabled_buffer_udp_data() { return param_buffer_udp_data.get() != 0; }
bool EnabledMemoryDump() { return DumpMemoryEnabled.get() > 0; }
bool EnabledAppServerMultiHost() {
  return long{AppServer_DlSlaveCnt.get()} + AppServer_UlSlaveCnt.get() > 0;
}
bool enabled_statistic() { return param_enable_statistic.get() != 0; }
bool enabled_snmp_subagent() {
  return param_enable_snmp_subagent.get() != 0 && enabled_statistic();
}
bool enable_large_flowcontrol_window() { return param_enable_large_flowcontrol_window.get() != 0; }
bool EnabledMtuChangedFeature() { return param_client_mtu_enabled.get() != 0; }
bool enable_ue_L2_timeout() { return param_enable_ue_L2_timeout.get() != 0; }

void SimuDisabledHopFeature() { ignore_recv_number.set(1); }

void LogLevelChangeNotify(const char*, const char*, void*, void* new_value) {
  logging::SetMinLogLevel(*static_cast<int*>(new_value));
}

void StrangerLogBudgetChangeNotify(const char*, const char*, void*, void* new_value) {
  base::LogBudget::Shared().set_bytes_per_second(
      static_cast<uint32_t>(std::max(0, *static_cast<int*>(new_value))));
}

void OnPacketHistoryLogParamChangeNotify(const char*, const char*, void*, void* new_value) {
  const bool enabled = *static_cast<int*>(new_value) != 0;
  g_packet_history_on = enabled;
  if (PacketHistoryLogHandler handler = g_packet_history_handler) handler(enabled);
}

void SetPacketHistoryLogHandler(PacketHistoryLogHandler handler) {
  g_packet_history_handler = handler;
  if (handler) handler(g_packet_history_on);
}
