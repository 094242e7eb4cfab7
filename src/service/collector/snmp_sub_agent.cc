/*
 * Serves the process's counters over SNMP as a sub-agent that connects to a master agent over TCP
 * on localhost. start_snmp_subagent sets the library up, has init_LUMO register the entries of
 * kScalars, and then loops in agent_check_and_process. From there the library calls the handler of
 * the requested counter, and HandleCounter reads the value with get_counter and stores it in the
 * request's variable binding. The loop and stop_server share one flag, keep_running.
 */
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

// A signal handler may store to it, which calls for a lock-free atomic; constinit gives it its
// value before dynamic initialisers run.
constinit std::atomic<int> keep_running = 0;

// Also decides the width of the read: HandleCounter sends ASN_COUNTER64 counters to Answer64 and
// the rest to Answer32. A counter added to the enumeration is served with 64 bits unless it gets a
// case here.
u_char TypeOf(CounterIndex counter) {
  switch (counter) {
    case ServerRestartStatus:
    case RelayConnectionStatus:
      return ASN_INTEGER;
    case OnlineConnectionNum:
      return ASN_GAUGE;
    default:
      return ASN_COUNTER64;
  }
}

// Reads the low 32 bits of the counter, as get_counter copies just four bytes. For
// ServerRestartStatus this read also resets the value, so a second request gets 0 until the status
// is set again.
void Answer32(CounterIndex counter, const char* handler, netsnmp_variable_list* binding) {
  int32_t value = 0;
  get_counter(counter, &value, sizeof(value));
  snmp_set_var_typed_value(binding, TypeOf(counter), &value, sizeof(value));
  if (enable_snmp_log) std::printf("%s, get value=%d\n", handler, value);
}

void Answer64(CounterIndex counter, const char* handler, netsnmp_variable_list* binding) {
  uint64_t value = 0;
  get_counter(counter, &value, sizeof(value));
  // The library takes a 64-bit value as two halves in a struct, not as a uint64_t. With value
  // 0x1'0000'0005, high is 1 and low is 5.
  const counter64 halves = {.high = value >> 32, .low = value & 0xffff'ffff};
  snmp_set_var_typed_value(binding, ASN_COUNTER64, &halves, sizeof(halves));
  if (enable_snmp_log) std::printf("%s, get value=%" PRIu64 "\n", handler, value);
}

// What the handler of each counter does; `handler` is its name.
int HandleCounter(CounterIndex counter, const char* handler, netsnmp_agent_request_info* info,
                  netsnmp_request_info* requests) {
  // The scalar helper that init_LUMO registers through turns GETNEXT into GET before it calls the
  // handler, and HANDLER_CAN_RONLY keeps SET away, so another mode here is an error.
  if (info->mode != MODE_GET) {
    snmp_log(LOG_ERR, "unknown mode (%d) in %s\n", info->mode, handler);
    return SNMP_ERR_GENERR;
  }
  if (TypeOf(counter) == ASN_COUNTER64) {
    Answer64(counter, handler, requests->requestvb);
  } else {
    Answer32(counter, handler, requests->requestvb);
  }
  return SNMP_ERR_NOERROR;
}

// Each counter has a handler of its own, named after the counter as managers know it.
#define COUNTER_HANDLER(counter)                                                              \
  int handle_get##counter(netsnmp_mib_handler*, netsnmp_handler_registration*,                \
                          netsnmp_agent_request_info* info, netsnmp_request_info* requests) { \
    return HandleCounter(counter, __func__, info, requests);                                  \
  }

COUNTER_HANDLER(ServerRestartStatus)
COUNTER_HANDLER(RelayConnectionStatus)
COUNTER_HANDLER(OnlineConnectionNum)
COUNTER_HANDLER(ConnectCHLONum)
COUNTER_HANDLER(ConnectSHLONum)
COUNTER_HANDLER(UdpRecvPacketNum)
COUNTER_HANDLER(UdpRecvPacketSize)
COUNTER_HANDLER(UdpSendPacketNum)
COUNTER_HANDLER(UdpSendPacketSize)
COUNTER_HANDLER(RelayPortRecvPacketNum)
COUNTER_HANDLER(RelayPortRecvPacketSize)
COUNTER_HANDLER(RelayPortSendPacketNum)
COUNTER_HANDLER(RelayPortSendPacketSize)
COUNTER_HANDLER(CHLOPacketDecryptFailureNum)
COUNTER_HANDLER(DataPacketDecryptFailureNum)
COUNTER_HANDLER(InvalidHostIdDataPacketNum)
COUNTER_HANDLER(FgwConnectionTimeoutNum)
COUNTER_HANDLER(BgwConnectionTimeoutNum)
COUNTER_HANDLER(InvalidPacketNum)

#undef COUNTER_HANDLER

struct Scalar {
  const char* name;
  Netsnmp_Node_Handler* handler;
};

// In the order of the counters.
constexpr Scalar kScalars[] = {
    {"getServerRestartStatus", handle_getServerRestartStatus},
    {"getRelayConnectionStatus", handle_getRelayConnectionStatus},
    {"getOnlineConnectionNum", handle_getOnlineConnectionNum},
    {"getConnectCHLONum", handle_getConnectCHLONum},
    {"getConnectSHLONum", handle_getConnectSHLONum},
    {"getUdpRecvPacketNum", handle_getUdpRecvPacketNum},
    {"getUdpRecvPacketSize", handle_getUdpRecvPacketSize},
    {"getUdpSendPacketNum", handle_getUdpSendPacketNum},
    {"getUdpSendPacketSize", handle_getUdpSendPacketSize},
    {"getRelayPortRecvPacketNum", handle_getRelayPortRecvPacketNum},
    {"getRelayPortRecvPacketSize", handle_getRelayPortRecvPacketSize},
    {"getRelayPortSendPacketNum", handle_getRelayPortSendPacketNum},
    {"getRelayPortSendPacketSize", handle_getRelayPortSendPacketSize},
    {"getCHLOPacketDecryptFailureNum", handle_getCHLOPacketDecryptFailureNum},
    {"getDataPacketDecryptFailureNum", handle_getDataPacketDecryptFailureNum},
    {"getInvalidHostIdDataPacketNum", handle_getInvalidHostIdDataPacketNum},
    {"getFgwConnectionTimeoutNum", handle_getFgwConnectionTimeoutNum},
    {"getBgwConnectionTimeoutNum", handle_getBgwConnectionTimeoutNum},
    {"getInvalidPacketNum", handle_getInvalidPacketNum},
};
// Checks the number of entries, not their order. init_LUMO uses the counter's number as the index,
// so two swapped entries would still compile and put both counters under each other's identifier.
static_assert(std::size(kScalars) == kCounterCount);

}  // namespace

void init_LUMO(unsigned gateway_port) {
  DEBUGTRACE;
  DEBUGMSGTL((kApplicationName, "Initializing\n"));
  for (oid counter = 0; counter < kCounterCount; ++counter) {
    // For gateway port 8443 and counter 2 this is 1.3.6.1.4.1.57302.1.8443.3.1, and the library
    // appends the 0 of a scalar instance.
    const oid identifier[] = {1, 3, 6, 1, 4, 1, kEnterpriseNumber, 1, gateway_port, counter + 1, 1};
    netsnmp_handler_registration* registration =
        netsnmp_create_handler_registration(kScalars[counter].name, kScalars[counter].handler,
                                            identifier, std::size(identifier), HANDLER_CAN_RONLY);
    if (registration) netsnmp_register_scalar(registration);
  }
}

void start_snmp_subagent(unsigned gateway_port, unsigned master_agent_port) {
  if (enable_snmp_log) {
    std::printf("%s,  gateway_port = %u, master_agent_port=%u .............................\n",
                __func__, gateway_port, master_agent_port);
  }
  const std::string master = "tcp:localhost:" + std::to_string(master_agent_port);
  // The socket and the role are set before init_agent and init_snmp run, because those act on
  // them: without the role the library would come up as a master agent.
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, master.c_str());
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, /*sub-agent=*/true);
  init_agent(kApplicationName);
  init_LUMO(gateway_port);
  init_snmp(kApplicationName);

  // Set ahead of the loop, so that the first request to read the status gets 1, which tells a
  // manager of the restart.
  const uint32_t restarted = 1;
  set_counter(ServerRestartStatus, &restarted, sizeof(restarted));

  keep_running = 1;
  while (keep_running) agent_check_and_process(/*block=*/1);

  snmp_shutdown(kApplicationName);
  shutdown_agent();
}

void stop_server(int /*signal*/) { keep_running = 0; }
