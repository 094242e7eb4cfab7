#include "common/TeskQuicSubSytem/qc_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "base/files/scoped_file.h"
#include "base/log_rate_limiter.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/TeskQuicSubSytem/module_trace.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/appSocket/manager/lumo_socket_manager.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/relay/scripted_relay.h"
#include "support/wait.h"

namespace {

void StartModule(TESK_SOCKET_WORK_MODE mode) {
  qc_module_init(mode);
  tesk_module_thread_init();
  qc_epoll_module_init({.total = 2});
}

// Nothing answers a junk datagram, but loopback reports a closed port at once.
bool UdpPortIsOpen(uint16_t port) {
  const base::ScopedFD fd(socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char byte = 0;
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
         send(fd.get(), &byte, 1, 0) == 1 && recv(fd.get(), &byte, 1, MSG_DONTWAIT) < 0 &&
         errno == EAGAIN;
}

// The socket system of a device or an app server, which builds no gateway.
class HostSystem final : public TeskQuicSocketSystem {
 public:
  void CoordinateEngineEvent(TESK_LAYER, TESK_LAYER, PROTOCOL_ENGINE_EVENT_TYPE, void*) override {}
  void GetJWSKeyPair(const std::string&, std::string&, std::string&, uint32_t&) override {}
};

// The engine of each layer sits on that layer's port and knows that layer's registry.
void ExpectLayersLinked(const TeskQuicSocketSystem& system) {
  const QuicEngine* const first = system.L1QuicEngine();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->getLayer(), TESK_LAYER_1);
  EXPECT_EQ(first->container(), &system);
  EXPECT_EQ(first->low_socket_port(), system.EpollSocketPort());
  EXPECT_EQ(first->getLumoSocketBase(), system.L1LumoSocketBase());
  EXPECT_NE(first->getLumoSocketBase(), nullptr);
  if (const QuicEngine* const second = system.L2QuicEngine()) {
    EXPECT_EQ(second->getLayer(), TESK_LAYER_2);
    EXPECT_EQ(second->Relay(), nullptr);
    EXPECT_EQ(second->low_socket_port(), system.LumoSocketPort());
    EXPECT_EQ(second->getLumoSocketBase(), system.L2LumoSocketBase());
    EXPECT_NE(second->getLumoSocketBase(), nullptr);
  }
}

TEST(QuicModule, AGatewayHasARelayLinkAndNoSecondLayer) {
  qc_module_init(FRONT_GATEWAY_MODE);
  qc_module_init(BACK_GATEWAY_MODE);
  const struct {
    TeskQuicSocketSystem* system;
    const char* name;
  } kGateways[] = {{QuicTeskFrontGWSystem::GetInstance(), "FGW"},
                   {QuicTeskBackGWSystem::GetInstance(), "BGW"}};
  for (const auto& [system, name] : kGateways) {
    EXPECT_STREQ(system->WorkModeName(), name);
    ExpectLayersLinked(*system);
    EXPECT_NE(system->L1QuicEngine()->Relay(), nullptr);
    EXPECT_EQ(system->L2QuicEngine(), nullptr);
    EXPECT_EQ(system->L2LumoSocketBase(), nullptr);
    EXPECT_EQ(system->AppSocketManager(), nullptr);
    EXPECT_DEATH(system->L1QuicEngine()->db(), "Check failed: db_");
  }
  // Only the first layer of a gateway talks to the relay.
  const QuicEngine second_layer(QuicTeskFrontGWSystem::GetInstance(), TESK_LAYER_2,
                                QuicTeskFrontGWSystem::GetInstance()->LumoSocketPort());
  EXPECT_EQ(second_layer.Relay(), nullptr);

  EXPECT_EQ(TeskQuicSocketSystem::ConvertHostIdToConnectionID(0x80000001, 7), 0x8000000100000007);
  EXPECT_EQ(TeskQuicSocketSystem::ConvertHostIdToConnectionID(0x80000001), 0x8000000100000000);
}

TEST(QuicModule, DevicesAndAppServersBuildBothLayersThemselves) {
  qc_module_init(UE_CLIENT_MODE);
  qc_module_init(APP_CLIENT_MODE);
  for (const auto& trace_switch : log_table) EXPECT_TRUE(trace_switch);

  const std::pair<TESK_SOCKET_WORK_MODE, const char*> kHosts[] = {{UE_CLIENT_MODE, "UE_CLIENT"},
                                                                  {APP_CLIENT_MODE, "APP_SERVER"}};
  for (const auto& [mode, manager_name] : kHosts) {
    // Never deleted, like every socket system.
    auto& system = *std::make_unique<HostSystem>().release();
    system.init(mode);
    EXPECT_EQ(system.WorkMode(), mode);
    ExpectLayersLinked(system);
    EXPECT_EQ(system.L1QuicEngine()->Relay(), nullptr);
    ASSERT_NE(system.L2QuicEngine(), nullptr);
    ASSERT_NE(system.AppSocketManager(), nullptr);
    EXPECT_EQ(system.AppSocketManager()->port_name(), manager_name);
  }
}

TEST(QuicModule, RefusesBadArguments) {
  for (int mode : {4, -1}) {
    EXPECT_DEATH(qc_module_init(TESK_SOCKET_WORK_MODE{mode}), "0 && \"Work mode not supported\"");
  }
  EXPECT_EXIT(qc_create_front_gate_way("localhost", 1), testing::ExitedWithCode(1), "localhost");
  EXPECT_EXIT(qc_create_back_gate_way("300.2.3.4", 1), testing::ExitedWithCode(1), "300.2.3.4");
}

TEST(QuicModule, WithoutARelayEndpointsAreNumberedAtOnce) {
  param_relay_enabled.set(0);
  StartModule(FRONT_GATEWAY_MODE);
  EXPECT_EQ(qc_create_front_gate_way("127.0.0.1", test::FreePort()), 2);
  EXPECT_EQ(qc_create_front_gate_way("127.0.0.1", test::FreePort()), 3);
}

TEST(QuicModule, ListensWhileItWaitsForTheRelay) {
  test::ScriptedRelay relay;
  relay.UseForThisProcess();
  relay.Die();
  StartModule(FRONT_GATEWAY_MODE);

  const uint16_t port = test::FreePort();
  const test::LogCapture log;
  const auto tries = [&] { return log.Count("socket connect failed"); };
  auto endpoint = std::async(std::launch::async, qc_create_front_gate_way, "127.0.0.1", port);
  ASSERT_TRUE(test::WaitUntil([&] { return tries() >= 1; }));
  EXPECT_TRUE(UdpPortIsOpen(port));
  // The setting was read once, before the first try, and the tries go on.
  param_relay_enabled.set(0);
  ASSERT_TRUE(test::WaitUntil([&] { return tries() >= 2; }));
  EXPECT_EQ(endpoint.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  relay.ComeBack();
  EXPECT_EQ(endpoint.get(), 2);
  EXPECT_TRUE(relay.WaitFor(test::relay_type::kGateway));
}

TEST(QuicModule, AFloodOfStrangersHidesNoLineOfTheRelayLink) {
  test::ScriptedRelay relay;
  relay.UseForThisProcess();
  relay.Die();
  // As a flood leaves it: the shared budget of strangers' lines spent, in a second that never ends.
  base::LogBudget& budget = base::LogBudget::Shared();
  budget.SetForTesting(0, [] { return uint32_t{0xffff'fff0}; });
  ASSERT_TRUE(budget.Allow()) << "the first line of the second";
  ASSERT_FALSE(budget.Allow());
  StartModule(FRONT_GATEWAY_MODE);

  const test::LogCapture log;
  auto endpoint =
      std::async(std::launch::async, qc_create_front_gate_way, "127.0.0.1", test::FreePort());
  EXPECT_TRUE(test::WaitUntil([&] { return log.Count("socket connect failed") >= 2; }));
  EXPECT_GE(log.Count("nslookup_v4 for relay"), 1);

  relay.ComeBack();
  EXPECT_EQ(endpoint.get(), 2);
}

}  // namespace
