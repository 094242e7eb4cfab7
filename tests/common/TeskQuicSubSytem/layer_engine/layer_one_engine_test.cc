#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings/stringprintf.h"
#include "base/threading/thread.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskQuicClientEndPoint/tesk_quic_client_endpoint.h"
#include "common/TeskQuicSubSytem/hello/tesk_connection_option.h"
#include "common/TeskQuicSubSytem/layer_engine/tesk_quic_L1_client_system.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/tesk_quic_socket_system.h"
#include "common/dbservice/database_service.h"
#include "common/util/parameters.h"
#include "engine_rig.h"
#include "net/quic/connection/packet_number_hop.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/paths.h"
#include "support/run_on_loop.h"

namespace test {
namespace {

constexpr uint32_t kHost = 0x01020304;

// Gateways that never answer. Writes down which of them got each datagram, and from which port.
class SilentGateways {
 public:
  struct Hello {
    int gateway;
    uint16_t source_port;
    uint64_t hop;
    int64_t arrived;  // As the kernel stamped the datagram, on the real-time clock.
  };

  SilentGateways() {
    for (const UdpPeer& peer : peers_) {
      const int on = 1;
      CHECK_EQ(setsockopt(peer.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)), 0);
    }
    watcher_ = std::thread([this] {
      while (!stop_) {
        std::array<pollfd, 3> fds{};
        for (int i = 0; i < 3; ++i) fds[i] = {.fd = peers_[i].fd(), .events = POLLIN, .revents = 0};
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        for (int i = 0; i < 3; ++i) {
          if (fds[i].revents & POLLIN) Read(i);
        }
      }
    });
  }
  ~SilentGateways() {
    stop_ = true;
    watcher_.join();
  }

  net::IPEndPoint address(int i) const { return peers_[i].address(); }

  // One entry for each new hello; retransmissions are folded in.
  std::vector<Hello> Await(size_t count) const { return hellos_.Await(count); }

 private:
  // Each new QUIC state numbers its packets from a new hop.
  static uint64_t Hop(const std::string& datagram) {
    return net::get_packet_number_from_header(datagram.data(), datagram.size()) / 200000;
  }

  // One datagram, with the time at which it reached the gateway's socket: that is when it was sent,
  // however late this thread gets to read it.
  void Read(int gateway) {
    char bytes[4096];
    iovec data{bytes, sizeof(bytes)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    sockaddr_in from{};
    msghdr message{.msg_name = &from,
                   .msg_namelen = sizeof(from),
                   .msg_iov = &data,
                   .msg_iovlen = 1,
                   .msg_control = control,
                   .msg_controllen = sizeof(control),
                   .msg_flags = 0};
    const ssize_t length = recvmsg(peers_[gateway].fd(), &message, MSG_DONTWAIT);
    if (length <= 0) return;
    int64_t arrived = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
        arrived = int64_t{stamp.tv_sec} * 1'000'000'000 + stamp.tv_nsec;
      }
    }
    CHECK_NE(arrived, 0);
    Add(gateway, ntohs(from.sin_port), Hop(std::string(bytes, length)), arrived);
  }

  void Add(int gateway, uint16_t port, uint64_t hop, int64_t arrived) {
    if (last_ && last_->gateway == gateway && last_->source_port == port && last_->hop == hop) {
      return;
    }
    last_ = Hello{gateway, port, hop, arrived};
    hellos_.Add(*last_);
  }

  std::array<UdpPeer, 3> peers_;
  std::optional<Hello> last_;  // Watcher thread only.
  Collector<Hello> hellos_;
  std::atomic<bool> stop_ = false;
  std::thread watcher_;
};

class LayerOneEngineTest : public ::testing::TestWithParam<TESK_SOCKET_WORK_MODE>,
                           protected EngineRig<HostEventSystem, TeskClientLayerOneEngine> {
 protected:
  LayerOneEngineTest() {
    param_quic_handshake_timeout.set(1);
    param_Max_L1_Reconnect_Count.set(3);
    StartEngine(GetParam());
  }

  ~LayerOneEngineTest() override {
    RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByHostID(kHost, kQcEngineClose); });
    EXPECT_TRUE(WaitUntil([&] {
      return !system_.L1QuicEngine()->GetEndPointAddrById(ConnectionId(), nullptr, nullptr);
    }));
    param_quic_handshake_timeout.set(10);
  }

  uint64_t ConnectionId(uint32_t host = kHost) const {
    const uint32_t high = GetParam() == UE_CLIENT_MODE ? host : htonl(host);
    return uint64_t{high} << 32;
  }

  // The endpoint towards the first gateway, not yet connected.
  int Create(const SilentGateways& gateways) {
    return RunOn(thread_.message_loop(), [&] {
      return engine_.createClientLayerOneEndPoint(kHost, ConnectionId(), kHost, Loopback(),
                                                  gateways.address(0), kDirectionDUL, 0);
    });
  }

  void Connect(const SilentGateways& gateways) {
    const int created = RunOn(thread_.message_loop(), [&] {
      const int id = engine_.createClientLayerOneEndPoint(kHost, ConnectionId(), kHost, Loopback(),
                                                          gateways.address(0), kDirectionDUL, 0);
      engine_.AddRemoteGwPool(kHost,
                              {gateways.address(0), gateways.address(1), gateways.address(2)});
      engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost});
      return id;
    });
    ASSERT_EQ(created, static_cast<int>(kHost));
  }
};

TEST_P(LayerOneEngineTest, TimeOutsMoveThroughThePoolByTheRulesOfTheWorkMode) {
  const size_t earlier_limits = system_.limits_reached_at.size();
  SilentGateways gateways;
  Connect(gateways);
  // The first pool stays; this one would send a device from B back to A.
  RunOn(thread_.message_loop(), [&] {
    engine_.AddRemoteGwPool(kHost, {gateways.address(2), gateways.address(1), gateways.address(0)});
  });
  const std::vector<SilentGateways::Hello> hellos = gateways.Await(4);
  ASSERT_GE(hellos.size(), 4u);

  std::vector<int> order;
  for (size_t i = 0; i < 4; ++i) order.push_back(hellos[i].gateway);
  if (GetParam() == UE_CLIENT_MODE) {
    EXPECT_EQ(order, (std::vector{0, 1, 2, 0}));
    // Every reset of a device takes a new socket.
    for (size_t i = 1; i < 4; ++i) EXPECT_NE(hellos[i].source_port, hellos[i - 1].source_port);
  } else {
    EXPECT_EQ(order, (std::vector{0, 0, 0, 1}));
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(hellos[i].source_port, hellos[0].source_port);
  }

  // The limit is reached at the third time-out, before the hello that follows it: by when each
  // hello was sent, not by when the gateways got to read it.
  std::vector<int64_t> reached = system_.limits_reached_at.Await(earlier_limits + 1);
  reached.erase(reached.begin(), reached.begin() + static_cast<std::ptrdiff_t>(earlier_limits));
  ASSERT_FALSE(reached.empty());
  std::vector<int> limits;
  for (size_t i = 0; i < 4; ++i) {
    limits.push_back(static_cast<int>(std::count_if(
        reached.begin(), reached.end(), [&](int64_t at) { return at < hellos[i].arrived; })));
  }
  EXPECT_EQ(limits, (std::vector{0, 0, 0, 1}));
}

TEST_P(LayerOneEngineTest, ClosuresRaiseTheEventsOfTheirReasonAndOnlyQuicErrorsReconnect) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  Connect(gateways);
  ASSERT_EQ(gateways.Await(1).size(), 1u);

  const auto event = [](int number, int to) {
    return base::StringPrintf("event %d L1>L%d %x", number, to, kHost);
  };
  struct Case {
    int reason;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {72, {event(4, 2)}},
      {10008, {event(1, 2), event(4, 1)}},
      {10014, {event(1, 2), event(7, 1)}},
      {0, {event(1, 2)}},
      {81, {event(1, 2)}},
  };
  for (const Case& c : cases) {
    const size_t before = system_.events.size();
    engine_.OnConnectionClosedNotify(ConnectionId(), kHost, c.reason);
    const std::vector<std::string> all = system_.events.Await(0);
    EXPECT_EQ(std::vector(all.begin() + before, all.end()), c.events) << "reason " << c.reason;
  }
  RunOn(thread_.message_loop(), [] {});

  // A QUIC error, the last one included, reconnects to the same gateway, a device from a new
  // socket.
  size_t seen = 1;
  for (const int reason : {79, 80}) {
    engine_.OnConnectionClosedNotify(ConnectionId(), kHost, reason);
    const std::vector<SilentGateways::Hello> hellos = gateways.Await(seen + 1);
    ASSERT_EQ(hellos.size(), seen + 1) << "reason " << reason;
    EXPECT_EQ(hellos[seen].gateway, 0) << "reason " << reason;
    EXPECT_NE(hellos[seen].hop, hellos[seen - 1].hop) << "reason " << reason;
    EXPECT_EQ(hellos[seen].source_port != hellos[seen - 1].source_port,
              GetParam() == UE_CLIENT_MODE)
        << "reason " << reason;
    ++seen;
  }
}

// Packets cut for a larger MTU would not fit a smaller one, so only a shrinking MTU that matters
// starts a new QUIC state; otherwise the device just moves to a new socket.
class DeviceLayerOneEngineTest : public LayerOneEngineTest {};

TEST_P(DeviceLayerOneEngineTest,
       AUdpResetStartsANewHelloOnlyWhenTheMtuShrinksBelowTheLargestPacket) {
  param_quic_handshake_timeout.set(600);
  param_client_mtu_enabled.set(1);
  SilentGateways gateways;
  Connect(gateways);
  // The third connect records the MTU of the second as the one in use. Each sends a hello.
  RunOn(thread_.message_loop(), [&] {
    engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost, .mtu = 1500});
    engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost, .mtu = 1500});
  });
  size_t seen = gateways.Await(3).size();
  ASSERT_EQ(seen, 3u);

  struct Case {
    int configured;
    bool new_hello;
  };
  for (const Case c : {Case{1460, false}, Case{1400, true}, Case{1500, false}}) {
    const std::vector<SilentGateways::Hello> before = gateways.Await(seen);
    const unsigned result = RunOn(thread_.message_loop(), [&] {
      engine_.ResetConfiguredMtu(kHost, c.configured);
      return engine_.DoLayerOneQuicUdpReset(kHost, false, Loopback());
    });
    EXPECT_EQ(result, 0u);
    const std::vector<SilentGateways::Hello> after = gateways.Await(seen + 1);
    ASSERT_GT(after.size(), seen) << c.configured;
    EXPECT_NE(after[seen].source_port, before.back().source_port) << c.configured;
    EXPECT_EQ(after[seen].hop != before.back().hop, c.new_hello) << c.configured;
    seen = after.size();
  }
  param_client_mtu_enabled.set(0);
}

// Once the endpoint has lost the connection, the engine neither reconnects nor posts anywhere.
TEST_P(LayerOneEngineTest, ARefusedResetLeavesTheEngineThreadWorking) {
  SilentGateways gateways;
  Connect(gateways);
  ASSERT_FALSE(gateways.Await(1).empty());
  const uint64_t id = ConnectionId();
  system_.L1QuicEngine()->client_ep()->SendDeleteClientRequest(id, kQcEngineClose);
  ASSERT_TRUE(WaitUntil(
      [&] { return !system_.L1QuicEngine()->GetEndPointAddrById(id, nullptr, nullptr); }));

  const std::shared_ptr<TeskConnectionOption> options =
      engine_.GetClientLayerOneInforByUeId(kHost).option;
  const unsigned udp_reset = RunOn(thread_.message_loop(), [&] {
    engine_.DoLayerOneQuicProtocolReset(kHost, {.host_id = kHost, .mtu = 1400}, Loopback(),
                                        gateways.address(0), true);
    const uint8_t byte = 1;
    engine_.SendCtrlInidicationFromClient(kHost, TESK_LAYER_1, TESK_CONTROL_INDICATION_TYPE(0x50),
                                          kHost, &byte, 1);
    return engine_.DoLayerOneQuicUdpReset(kHost, false, Loopback());
  });
  EXPECT_EQ(udp_reset, unsigned{kQcNoSuchConnection});
  // Nothing was connected again.
  const LAYERONE_CLIENT_INFO client = engine_.GetClientLayerOneInforByUeId(kHost);
  EXPECT_EQ(client.param.mtu, 0);
  EXPECT_EQ(client.option, options);
  EXPECT_EQ(client.runtime, nullptr);
  // Still responsive.
  EXPECT_TRUE(RunOn(thread_.message_loop(), [] { return true; }));
}

// Until the endpoint lets go of a connection id, a new connection under it would be a second
// client of one id.
TEST_P(LayerOneEngineTest, ACreateWhileTheConnectionIdIsHeldReturnsZeroAndKeepsTheFirstRecord) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  Connect(gateways);
  ASSERT_EQ(gateways.Await(1).size(), 1u);
  const LAYERONE_CLIENT_INFO first = engine_.GetClientLayerOneInforByUeId(kHost);

  constexpr uint32_t kOtherHost = kHost + 1;
  for (const uint32_t ue_id : {kHost, kOtherHost}) {
    const int created = RunOn(thread_.message_loop(), [&] {
      return engine_.createClientLayerOneEndPoint(ue_id, ConnectionId(), ue_id, Loopback(),
                                                  gateways.address(1), kDirectionDUL, 0);
    });
    EXPECT_EQ(created, 0) << std::hex << ue_id;
  }
  const LAYERONE_CLIENT_INFO kept = engine_.GetClientLayerOneInforByUeId(kHost);
  EXPECT_EQ(kept.node_id, first.node_id);
  EXPECT_EQ(kept.gw_addr, gateways.address(0));
  EXPECT_EQ(engine_.GetUeIdByConnectionID(TESK_LAYER_1, ConnectionId()), kHost);
  EXPECT_EQ(RunOn(thread_.message_loop(),
                  [&] { return engine_.DoLayerOneQuicConnection(kOtherHost, {}); }),
            int{kQcNoSuchConnection});

  // The first connection still works.
  RunOn(thread_.message_loop(),
        [&] { engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost}); });
  const std::vector<SilentGateways::Hello> hellos = gateways.Await(2);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[1].gateway, 0);
}

// The connection's thread may still have the last request to carry out when the next one replaces
// the record's option set.
TEST_P(LayerOneEngineTest, AConnectRequestKeepsItsOptionSetAfterTheNextConnectReplacesIt) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  Connect(gateways);
  ASSERT_EQ(gateways.Await(1).size(), 1u);

  LoopStall stall(
      system_.L1QuicEngine()->client_ep()->GetMessageLoopByConnectionId(ConnectionId()));
  const std::weak_ptr<TeskConnectionOption> pending = RunOn(thread_.message_loop(), [&] {
    engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost});
    std::weak_ptr<TeskConnectionOption> options =
        engine_.GetClientLayerOneInforByUeId(kHost).option;
    engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost});
    return options;
  });
  EXPECT_NE(engine_.GetClientLayerOneInforByUeId(kHost).option, pending.lock());
  EXPECT_FALSE(pending.expired());

  // Both requests run, each with its own options.
  stall.Release();
  const std::vector<SilentGateways::Hello> hellos = gateways.Await(3);
  ASSERT_EQ(hellos.size(), 3u);
  EXPECT_NE(hellos[1].hop, hellos[2].hop);
  EXPECT_TRUE(WaitUntil([&] { return pending.expired(); }));
}

// What a UDP reset compares with the configured MTU is that of the connect before the last.
TEST_P(LayerOneEngineTest, TheMtuInUseIsThatOfTheConnectBeforeTheLast) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  ASSERT_EQ(Create(gateways), static_cast<int>(kHost));
  struct Case {
    int mtu;
    int in_use_after;
  };
  for (const Case c : {Case{1400, 0}, Case{1500, 1400}, Case{1300, 1500}}) {
    const LAYERONE_CLIENT_INFO client = RunOn(thread_.message_loop(), [&] {
      engine_.DoLayerOneQuicConnection(kHost, {.host_id = kHost, .mtu = c.mtu});
      return engine_.GetClientLayerOneInforByUeId(kHost);
    });
    EXPECT_EQ(client.mtu_now_used, c.in_use_after) << c.mtu;
    EXPECT_EQ(client.param.mtu, c.mtu);
  }
}

// A user who waits wants a dead gateway noticed at once: the probe that the screen change sends
// goes unanswered, and the engine connects again.
TEST_P(LayerOneEngineTest, AnActiveScreenProbesTheGatewayAndReconnectsWhenNothingAnswers) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  Connect(gateways);
  ASSERT_EQ(gateways.Await(1).size(), 1u);

  RunOn(thread_.message_loop(), [&] {
    engine_.HandleScreenStateChanged(kHost + 1, kry::RadioManager::ScreenState::kActive);
    engine_.HandleScreenStateChanged(kHost, kry::RadioManager::ScreenState::kActive);
  });
  const std::vector<SilentGateways::Hello> hellos = gateways.Await(2);
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_NE(hellos[1].hop, hellos[0].hop);
  const std::vector<std::string> events = system_.events.Await(0);
  EXPECT_NE(std::ranges::find(events, base::StringPrintf("event 1 L1>L2 %x", kHost)), events.end());
  EXPECT_EQ(param_quic_handshake_timeout.get(), 2);

  RunOn(thread_.message_loop(),
        [&] { engine_.HandleScreenStateChanged(kHost, kry::RadioManager::ScreenState::kIdle); });
  EXPECT_TRUE(WaitUntil([] { return param_quic_handshake_timeout.get() == 600; }));
}

// A thread that has no loop cannot become the engine thread; the removal then happens at once.
TEST_P(LayerOneEngineTest, ARemovalFromAThreadWithoutALoopBeforeAnyConnectHappensAtOnce) {
  param_quic_handshake_timeout.set(600);
  SilentGateways gateways;
  ASSERT_EQ(Create(gateways), static_cast<int>(kHost));
  ASSERT_EQ(engine_.GetStartEngineThread(), nullptr);

  std::thread([&] { engine_.RemoveClientByHostID(kHost, kQcHostProhibited); }).join();
  EXPECT_EQ(engine_.GetUeIdByConnectionID(TESK_LAYER_1, ConnectionId()), 0u);
  EXPECT_EQ(engine_.GetStartEngineThread(), nullptr);
  // The connection was told, and reports its closure with the cause. It never learnt its host id,
  // which only a connect request gives it.
  EXPECT_TRUE(WaitUntil([&] {
    return !system_.L1QuicEngine()->GetEndPointAddrById(ConnectionId(), nullptr, nullptr);
  }));
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<std::string> events = system_.events.Await(0);
    return std::ranges::find(events, "event 4 L1>L1 0") != events.end();
  }));
}

class SilentHandler final : public CtrlIndicationHandle {
 public:
  void HandleCtrlIndication(TESK_CONTROL_INDICATION_TYPE, CtrlIndicationHead, const uint8_t*,
                            int) override {}
};

// The endpoint engine connects and removes hosts on the engine thread while the connections time
// out and close, indications are sent and handlers registered from other threads.
TEST_P(LayerOneEngineTest, ConnectsRemovalsTimeOutsAndIndicationsRunTogether) {
  logging::SetMinLogLevel(logging::kError);  // Thousands of lines otherwise.
  SilentGateways gateways;
  const std::vector<uint32_t> hosts = {kHost, kHost + 1, kHost + 2, kHost + 3};
  const auto connect = [&](uint32_t host) {
    // The endpoint may still hold the id of the connection that was removed.
    return WaitUntil([&] {
      return RunOn(thread_.message_loop(), [&] {
        if (engine_.createClientLayerOneEndPoint(host, ConnectionId(host), host, Loopback(),
                                                 gateways.address(0), kDirectionDUL, 0) == 0) {
          return false;
        }
        engine_.AddRemoteGwPool(host, {gateways.address(0), gateways.address(1)});
        return engine_.DoLayerOneQuicConnection(host, {.host_id = host}) == kQcNoError;
      });
    });
  };
  for (const uint32_t host : hosts) ASSERT_TRUE(connect(host));

  std::atomic<bool> stop = false;
  SilentHandler handler;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    const uint8_t byte = 1;
    while (!stop) {
      for (const uint32_t host : hosts) {
        engine_.SendCtrlInidicationFromClient(host, TESK_LAYER_1, TESK_CONTROL_IND_STOP_L1_BYPASS,
                                              host, &byte, 1);
        engine_.RegisterCtrlIndicationHandle(host, TESK_LAYER_1, TESK_CONTROL_IND_STOP_L1_BYPASS,
                                             &handler);
        const uint32_t found = engine_.GetUeIdByConnectionID(TESK_LAYER_1, ConnectionId(host));
        EXPECT_TRUE(found == 0 || found == host);
      }
      Flush(thread_.message_loop());
    }
  });
  // Reports as the connections make them. Real time-outs come every second as well.
  threads.emplace_back([&] {
    while (!stop) {
      for (const uint32_t host : hosts) {
        engine_.OnConnectionClosedNotify(ConnectionId(host), host, 79);
        engine_.OnConnectionTimeoutNotify(ConnectionId(host), host);
        engine_.OnSaveDBError(host);
      }
      Flush(thread_.message_loop());
    }
  });
  for (int round = 0; round < 10; ++round) {
    for (const uint32_t host : hosts) {
      engine_.RemoveClientByHostID(host, kQcEngineClose);
      ASSERT_TRUE(connect(host)) << "round " << round;
    }
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();

  for (const uint32_t host : hosts) {
    EXPECT_EQ(engine_.GetUeIdByConnectionID(TESK_LAYER_1, ConnectionId(host)), host);
    RunOn(thread_.message_loop(), [&] { engine_.RemoveClientByHostID(host, kQcEngineClose); });
  }
  for (const uint32_t host : hosts) {
    EXPECT_TRUE(WaitUntil([&] {
      return !system_.L1QuicEngine()->GetEndPointAddrById(ConnectionId(host), nullptr, nullptr);
    }));
  }
  EXPECT_TRUE(RunOn(thread_.message_loop(), [] { return true; }));
}

// The mask is as secret as the key it comes from.
TEST(LayerOneHostMask, KeepsTheBitsOfTheHexadecimalKeyAndLogsOnlyTheHostId) {
  logging::SetMinLogLevel(logging::kInfo);
  constexpr uint32_t kHostId = 0x12345678;
  const struct {
    const char* key;
    uint32_t masked;
  } kCases[] = {
      {"ffff0000", 0x12340000},
      {"0x00ff", 0x00000078},
      {"  +0XF0F0", 0x00005070},
      {"zz", 0},
      {"", 0},
      {"-1", kHostId},
      // Beyond the signed 64-bit range: the largest value, whose low half is all ones.
      {"fffffffffffffffff", kHostId},
      {"1ffff0000", 0x12340000},
  };
  for (const auto& c : kCases) {
    const LogCapture log;
    uint32_t masked = 0xdeadbeef;
    TeskClientLayerOneEngine::secretL1ConnectionHostID(kHostId, masked, c.key);
    EXPECT_EQ(masked, c.masked) << '"' << c.key << '"';
    EXPECT_EQ(
        log.messages(),
        std::vector<std::string>{"TeskClientLayerOneEngine::secretL1ConnectionHostID host_id: "
                                 "0x12345678"})
        << c.key;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, LayerOneEngineTest,
                         ::testing::Values(UE_CLIENT_MODE, APP_CLIENT_MODE), [](const auto& info) {
                           return std::string(info.param == UE_CLIENT_MODE ? "Device"
                                                                           : "AppServer");
                         });

// Only a device replaces its socket.
INSTANTIATE_TEST_SUITE_P(Device, DeviceLayerOneEngineTest, ::testing::Values(UE_CLIENT_MODE));

}  // namespace
}  // namespace test
