#include "common/TeskQuicSubSytem/gateway_socket_system.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/util/parameters.h"
#include "common/util/process_exit.h"

namespace {

constexpr std::chrono::seconds kRelayRetryDelay{1};

}  // namespace

int GatewaySocketSystem::CreateEndpoint(const char* operation,
                                        const net::IPEndPoint& self_address) {
  MODULE_TRACE(kTraceSocketSystem) << operation << " " << WorkModeName();
  const uint64_t id = L1QuicEngine()->createServerEndPoint(self_address);
  if (id == 0) ExitProcess(EXIT_FAILURE);  // A port in use: the endpoint said which.
  const uint32_t number = ++endpoint_counter_;
  endpoints_[number] = {.server_endpoint_id = id};
  if (param_relay_enabled.get() != 0) WaitForRelay();
  return static_cast<int>(number);
}

void GatewaySocketSystem::GatherStrangerHoldings(
    std::function<void(const StrangerHoldings&)> report) {
  QuicEngine* const engine = L1QuicEngine();
  if (!engine || !engine->server_ep()) return;
  engine->server_ep()->GatherStrangerHoldings(std::move(report));
}

void GatewaySocketSystem::WaitForRelay() {
  while (L1QuicEngine()->Relay()->connect() < 0) std::this_thread::sleep_for(kRelayRetryDelay);
}

// Neither instance is ever deleted: the protocol threads use it until the process ends.

QuicTeskFrontGWSystem* QuicTeskFrontGWSystem::GetInstance() {
  static auto* const instance = std::make_unique<QuicTeskFrontGWSystem>().release();
  return instance;
}

void QuicTeskFrontGWSystem::init_System() {
  GetInstance()->init(FRONT_GATEWAY_MODE);
  LOG(INFO) << "QuicTeskFrontGWSystem init SocketSystem ok";
}

QuicTeskBackGWSystem* QuicTeskBackGWSystem::GetInstance() {
  static auto* const instance = std::make_unique<QuicTeskBackGWSystem>().release();
  return instance;
}

void QuicTeskBackGWSystem::init_System() {
  GetInstance()->init(BACK_GATEWAY_MODE);
  LOG(INFO) << "QuicTeskBackGWSystem::init ok";
}
