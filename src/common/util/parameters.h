#pragma once

#include <string>

#include "common/util/parameter.h"

// The settings that several parts of the system share. Log switches are in log_categories.h.

// Which parts of the system run.
extern Parameter<int> param_bgw_enabled;            // system:bgw_enabled
extern Parameter<int> param_app_server_enabled;     // system:app_server_enabled
extern Parameter<int> param_relay_enabled;          // system:relay_enabled
extern Parameter<int> param_L2_enabled;             // system:L2_enabled
extern Parameter<int> param_udp_repeater_enabled;   // system:udp_repeater_enabled
extern Parameter<int> param_max_system_thread_num;  // system:protocol_thread_num
extern Parameter<int> disabled_ue_net;              // system:net_closed

// Connections; times are in seconds.
extern Parameter<int> param_quic_connection_timeout_ue;  // system:quic_connection_timeout_ue
extern Parameter<int> param_quic_connection_timeout;     // system:quic_connection_timeout
extern Parameter<int> param_quic_handshake_timeout;      // system:quic_chelo_timeout
extern Parameter<int> ignore_recv_number;                // system:ignore_recv_number_value
extern Parameter<int> add_quic_reserve_bits;             // system:add_quic_reserve_bits_in_packet
extern Parameter<int> param_Max_L1_Reconnect_Count;      // system:max_L1_reconnect_count
extern Parameter<int> param_client_mtu_enabled;          // system:client_mtu_enabled
extern Parameter<int> param_enable_ue_L2_timeout;        // system:enable_ue_L2_timeout
extern Parameter<int> enable_l2_large_window;            // system:enable_l2_large_window
extern Parameter<int>
    param_enable_large_flowcontrol_window;   // test:enable_large_flowcontrol_window
extern Parameter<int> AppServer_DlSlaveCnt;  // system:AppServer_DlSlaveCnt
extern Parameter<int> AppServer_UlSlaveCnt;  // system:AppServer_UlSlaveCnt

// Keys. The placeholder key is in force until a host's own keys are loaded; never log it.
extern Parameter<int> param_encrypt_disabled;                // system:null_encrypt_disabled
extern Parameter<std::string> param_placeholder_key;         // system:placeholder_key
extern Parameter<long> param_key_exchange_number;            // system:max_key_exchange_number
extern Parameter<int> param_key_exchange_interval;           // system:key_exchange_interval
extern Parameter<int> param_key_exchange_client_msg_filter;  // test:key_client_msg_filter

// Application sockets.
extern Parameter<int> param_min_lumo_fd_number;  // system:initial_lumo_fd_number
extern Parameter<int> param_max_lumo_fd_number;  // system:initial_max_lumo_fd_number
// The end of the application descriptor range may be at most this, so that each table with an
// entry per descriptor stays a block that the process's allocator gives (below 100,000,000 bytes).
inline constexpr int kMostLumoDescriptors = 500'000;
extern Parameter<int> param_increase_lumo_fd_number;  // system:increase_lumo_fd_number
extern Parameter<int> param_fetch_tcp_data;           // system:fetch_tcp
extern Parameter<int> param_buffer_tcp_data;          // system:buffer_tcp
extern Parameter<int> param_fetch_udp_data;           // system:fetch_udp
extern Parameter<int> param_buffer_udp_data;          // system:buffer_udp
extern Parameter<int> param_buffer_node_count;        // system:buffer_node_count

// Bounds on what one peer can make a process hold; sizes are in bytes.
extern Parameter<int> param_relay_host_hold_limit;        // system:relay_host_hold_limit
extern Parameter<int> param_relay_backlog_high_water;     // system:relay_backlog_high_water
extern Parameter<int> param_relay_backlog_low_water;      // system:relay_backlog_low_water
extern Parameter<int> param_closed_remote_limit;          // system:closed_remote_limit
extern Parameter<int> param_connect_record_limit;         // system:connect_record_limit
extern Parameter<int> param_gap_bytes_limit;              // system:gap_bytes_limit
extern Parameter<int> param_fetch_ahead_total_limit;      // system:fetch_ahead_total_limit
extern Parameter<int> param_peer_socket_share;            // system:peer_socket_share
extern Parameter<int> param_relay_indication_hold_limit;  // system:relay_indication_hold_limit
extern Parameter<int> param_host_query_flight_limit;      // system:host_query_flight_limit
extern Parameter<int> param_host_query_rate;              // system:host_query_rate
extern Parameter<int> param_waiting_address_limit;        // system:waiting_address_limit
extern Parameter<int> param_stranger_datagram_limit;      // system:stranger_datagram_limit
extern Parameter<int> param_host_answer_hold_ms;          // system:host_answer_hold_ms
extern Parameter<int> param_udp_receive_buffer;           // system:udp_receive_buffer

// The layer-one bypass.
extern Parameter<int> enable_layerOne_bypass;    // system:enable_bypass
extern Parameter<int> layerOne_bypass_min_port;  // system:bypass_min_port
extern Parameter<int> layerOne_bypass_max_port;  // system:bypass_max_port

// Diagnostics.
extern Parameter<int> log_level;                  // system:logLevel
extern Parameter<int> param_stranger_log_budget;  // system:stranger_log_budget
extern Parameter<int> ParamQuicPacketHistory;     // system:enable_packet_history
extern Parameter<int> DumpMemoryEnabled;          // system:memory_dump
extern Parameter<int> DumpPacketHop;              // system:DumpHop
extern Parameter<int> DumpAllL2Data;              // system:DumpAllL2Data

// Statistics, and the reporting interval of each item in seconds.
extern Parameter<int> param_enable_statistic;           // test:enable_statistic
extern Parameter<int> param_enable_snmp_subagent;       // test:enable_snmp_subagent
extern Parameter<int> LayerOneSlaveStatistic;           // monitor:layer_one_slave
extern Parameter<int> LayerTwoThreadThroughput;         // monitor:layer_two_thread_throughput
extern Parameter<int> EpollLoopThroughput;              // monitor:epoll_loop_throughput
extern Parameter<int> TotalOnlineUserCounter;           // monitor:total_online_user
extern Parameter<int> RttStatistic;                     // monitor:rtt_statistic
extern Parameter<int> RelayPortThroughput;              // monitor:relay_port_throughput
extern Parameter<int> ServerEendpointCounterStatistic;  // monitor:server_endpoint_counter_statistic

// Services.
extern Parameter<int> ProxyTcpPort;             // ProxyService:TcpPort
extern Parameter<int> ProxyUdpPort;             // ProxyService:UdpPort
extern Parameter<int> ProxyWorkerCnt;           // ProxyService:Workers
extern Parameter<int> ProxyStepLog;             // ProxyService:StepLog
extern Parameter<int> DnsPort;                  // DnsService:Port
extern Parameter<int> DnsWorkerCnt;             // DNSService:Workers
extern Parameter<int> EAPPort;                  // EAPService:Port
extern Parameter<int> EAPWorkerCnt;             // EAPService:Workers
extern Parameter<int> PolicySynchorPort;        // kryd_policy:Port
extern Parameter<int> PolicyPollerWaitTimeout;  // kry_policy_poller:WaitTimeout

bool quic_protocol_encrypt_disabled();
bool enabled_fetch_tcp_data();
bool enabled_buffer_tcp_data();
bool enabled_fetch_udp_data();
bool enabled_buffer_udp_data();
bool EnabledMemoryDump();
bool EnabledAppServerMultiHost();
bool enabled_statistic();
bool enabled_snmp_subagent();
bool enable_large_flowcontrol_window();
bool EnabledMtuChangedFeature();
bool enable_ue_L2_timeout();

// Makes connections ignore the receive hop that the store or the relay gives them.
void SimuDisabledHopFeature();

void LogLevelChangeNotify(const char* group, const char* key, void* old_value, void* new_value);
// Bytes a second that all the log lines of strangers' datagrams share.
void StrangerLogBudgetChangeNotify(const char* group, const char* key, void* old_value,
                                   void* new_value);
void OnPacketHistoryLogParamChangeNotify(const char* group, const char* key, void* old_value,
                                         void* new_value);

// The packet-history log belongs to the QUIC library, which this one cannot call. The handler is
// told the present state at once, and then every change of system:enable_packet_history.
using PacketHistoryLogHandler = void (*)(bool enabled);
void SetPacketHistoryLogHandler(PacketHistoryLogHandler handler);
