#include "common/TeskQuicSubSytem/qc_module.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>

#include "base/files/scoped_file.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "support/child_process.h"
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
    EXPECT_NE(system->L1QuicEngine()->Relay(), nullptr);
    EXPECT_EQ(system->L2QuicEngine(), nullptr);
    EXPECT_DEATH(system->L1QuicEngine()->db(), "Check failed: db_");
  }
  EXPECT_EQ(TeskQuicSocketSystem::ConvertHostIdToConnectionID(0x80000001, 7), 0x8000000100000007);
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
  auto endpoint = std::async(std::launch::async, qc_create_front_gate_way, "127.0.0.1", port);
  EXPECT_TRUE(test::WaitUntil([&] { return UdpPortIsOpen(port); }));
  EXPECT_EQ(endpoint.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  relay.ComeBack();
  EXPECT_EQ(endpoint.get(), 2);
  EXPECT_TRUE(relay.WaitFor(test::relay_type::kGateway));
}

}  // namespace
