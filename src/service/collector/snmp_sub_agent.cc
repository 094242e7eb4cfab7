#include "service/collector/snmp_sub_agent.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "common/util/log_categories.h"
#include "service/statistic/counters.h"

// These need this order, and come last because they define many common words as macros.
// clang-format off
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
// clang-format on

namespace {

constexpr char kApplicationName[] = "LUMO";
constexpr oid kEnterpriseNumber = 57302;

struct Scalar {
  CounterIndex counter;
  const char* name;
  u_char type;
};

constexpr Scalar kScalars[] = {
    {ServerRestartStatus, "getServerRestartStatus", ASN_INTEGER},
    {RelayConnectionStatus, "getRelayConnectionStatus", ASN_INTEGER},
    {OnlineConnectionNum, "getOnlineConnectionNum", ASN_GAUGE},
    {ConnectCHLONum, "getConnectCHLONum", ASN_COUNTER64},
    {ConnectSHLONum, "getConnectSHLONum", ASN_COUNTER64},
    {UdpRecvPacketNum, "getUdpRecvPacketNum", ASN_COUNTER64},
    {UdpRecvPacketSize, "getUdpRecvPacketSize", ASN_COUNTER64},
    {UdpSendPacketNum, "getUdpSendPacketNum", ASN_COUNTER64},
    {UdpSendPacketSize, "getUdpSendPacketSize", ASN_COUNTER64},
    {RelayPortRecvPacketNum, "getRelayPortRecvPacketNum", ASN_COUNTER64},
    {RelayPortRecvPacketSize, "getRelayPortRecvPacketSize", ASN_COUNTER64},
    {RelayPortSendPacketNum, "getRelayPortSendPacketNum", ASN_COUNTER64},
    {RelayPortSendPacketSize, "getRelayPortSendPacketSize", ASN_COUNTER64},
    {CHLOPacketDecryptFailureNum, "getCHLOPacketDecryptFailureNum", ASN_COUNTER64},
    {DataPacketDecryptFailureNum, "getDataPacketDecryptFailureNum", ASN_COUNTER64},
    {InvalidHostIdDataPacketNum, "getInvalidHostIdDataPacketNum", ASN_COUNTER64},
    {FgwConnectionTimeoutNum, "getFgwConnectionTimeoutNum", ASN_COUNTER64},
    {BgwConnectionTimeoutNum, "getBgwConnectionTimeoutNum", ASN_COUNTER64},
    {InvalidPacketNum, "getInvalidPacketNum", ASN_COUNTER64},
};
static_assert(std::size(kScalars) == kCounterCount);

constinit std::atomic<int> keep_running = 0;

void Answer32(const Scalar& scalar, netsnmp_variable_list* binding) {
  int32_t value = 0;
  get_counter(scalar.counter, &value, sizeof(value));
  snmp_set_var_typed_value(binding, scalar.type, &value, sizeof(value));
  if (enable_snmp_log) std::printf("handle_%s, get value=%d\n", scalar.name, value);
}

void Answer64(const Scalar& scalar, netsnmp_variable_list* binding) {
  uint64_t value = 0;
  get_counter(scalar.counter, &value, sizeof(value));
  const counter64 halves = {.high = value >> 32, .low = value & 0xffff'ffff};
  snmp_set_var_typed_value(binding, scalar.type, &halves, sizeof(halves));
  if (enable_snmp_log) std::printf("handle_%s, get value=%" PRIu64 "\n", scalar.name, value);
}

// Serves every counter; the registration says which one is asked for.
int HandleRequest(netsnmp_mib_handler*, netsnmp_handler_registration* registration,
                  netsnmp_agent_request_info* request_info, netsnmp_request_info* requests) {
  const Scalar& scalar = *static_cast<const Scalar*>(registration->my_reg_void);
  if (request_info->mode != MODE_GET) {
    snmp_log(LOG_ERR, "unknown mode (%d) in handle_%s\n", request_info->mode, scalar.name);
    return SNMP_ERR_GENERR;
  }
  if (scalar.type == ASN_COUNTER64) {
    Answer64(scalar, requests->requestvb);
  } else {
    Answer32(scalar, requests->requestvb);
  }
  return SNMP_ERR_NOERROR;
}

}  // namespace

void init_LUMO(unsigned gateway_port) {
  DEBUGMSGTL((kApplicationName, "Initializing\n"));
  for (const Scalar& scalar : kScalars) {
    const oid identifier[] = {
        1, 3, 6, 1, 4, 1, kEnterpriseNumber, 1, gateway_port, scalar.counter + 1, 1};
    netsnmp_handler_registration* registration = netsnmp_create_handler_registration(
        scalar.name, HandleRequest, identifier, std::size(identifier), HANDLER_CAN_RONLY);
    if (!registration) continue;
    registration->my_reg_void = const_cast<Scalar*>(&scalar);
    netsnmp_register_scalar(registration);
  }
}

void start_snmp_subagent(unsigned gateway_port, unsigned master_agent_port) {
  if (enable_snmp_log) {
    std::printf("%s,  gateway_port = %u, master_agent_port=%u .............................\n",
                __func__, gateway_port, master_agent_port);
  }
  const std::string master = "tcp:localhost:" + std::to_string(master_agent_port);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, master.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, /*sub-agent=*/true);
  init_agent(kApplicationName);
  init_LUMO(gateway_port);
  init_snmp(kApplicationName);

  const uint32_t restarted = 1;
  set_counter(ServerRestartStatus, &restarted, sizeof(restarted));

  keep_running = 1;
  while (keep_running) agent_check_and_process(/*block=*/1);

  snmp_shutdown(kApplicationName);
  shutdown_agent();
}

void stop_server(int /*signal*/) { keep_running = 0; }
