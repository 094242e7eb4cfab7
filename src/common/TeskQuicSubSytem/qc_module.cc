#include "common/TeskQuicSubSytem/qc_module.h"

#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"
#include "net/base/ip_endpoint.h"
#include "net/quic/connection/packet_history_log.h"
#include "net/quic/crypto/quic_random.h"

namespace {

net::IPEndPoint ListeningAddressOrExit(const std::string& ip, uint16_t port) {
  net::IPAddressNumber address;
  if (!net::ParseIPLiteralToNumber(ip, &address)) {
    LOG(ERROR) << "the gateway address is not a dotted IPv4 address: " << ip;
    ExitProcess(1);
  }
  return net::IPEndPoint(address, port);
}

}  // namespace

void qc_module_init(TESK_SOCKET_WORK_MODE mode) {
  for (auto& trace_switch : log_table) trace_switch = true;
  SetPacketHistoryLogHandler(&net::enable_quic_packet_history_log);
  switch (mode) {
    case FRONT_GATEWAY_MODE:
      return QuicTeskFrontGWSystem::init_System();
    case BACK_GATEWAY_MODE:
      return QuicTeskBackGWSystem::init_System();
    case UE_CLIENT_MODE:
    case APP_CLIENT_MODE:
      return;
  }
  CHECK(0 && "Work mode not supported");
}

int qc_create_front_gate_way(const std::string& ip, uint16_t port) {
  return QuicTeskFrontGWSystem::GetInstance()->createFgwEndPoint(ListeningAddressOrExit(ip, port));
}

int qc_create_back_gate_way(const std::string& ip, uint16_t port) {
  return QuicTeskBackGWSystem::GetInstance()->createBgwEndPoint(ListeningAddressOrExit(ip, port));
}

void qc_gather_front_gate_way_holdings(std::function<void(const StrangerHoldings&)> report) {
  QuicTeskFrontGWSystem::GetInstance()->GatherStrangerHoldings(std::move(report));
}

uint32_t GetRandomUInt32() {
  uint32_t word = 0;
  net::QuicRandom::GetInstance()->RandBytes(&word, sizeof word);
  return word;
}
