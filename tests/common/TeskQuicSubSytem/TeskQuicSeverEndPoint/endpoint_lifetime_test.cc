// How connections end, when they must, and what they leave behind.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// Devices restart, hop, reset streams and are shut down by the relay while data and bypass
// messages are under way, on many threads at once.
TEST_F(Endpoint, ThousandsOfShortLivesLeaveNoDescriptorNodeOrBinding) {
  constexpr uint32_t kDevices = 20;
  constexpr int kRounds = 60;
  constexpr uint32_t kFirstHost = 0x301;
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/20);
  EpollSocketLowPort* const port = system_->EpollSocketPort();
  const size_t descriptors = port->descriptor_count();
  TeskQuicRelayEventHandle* const bindings = system_->L1QuicEngine()->Relay()->GetRelayEvtHandle();
  lumoSocketBase* const nodes = system_->L1QuicEngine()->getLumoSocketBase();

  test::DeviceLoop loop;
  std::list<test::TestDevice> devices;
  for (uint32_t i = 0; i < kDevices; ++i) {
    devices.emplace_back(loop, address_.port(), test::DeviceOptions{.host = kFirstHost + i});
  }
  const auto all_connected = [&] {
    return loop.RunUntil([&] {
      return std::ranges::all_of(devices, [](const test::TestDevice& d) { return d.connected(); });
    });
  };
  for (test::TestDevice& device : devices) device.Connect();
  ASSERT_TRUE(all_connected());

  for (int round = 0; round < kRounds; ++round) {
    uint32_t i = 0;
    for (test::TestDevice& device : devices) {
      const uint32_t host = device.host();
      const uint32_t other = kFirstHost + (i + 1) % kDevices;
      relay_.Send(test::RelayStream(host, other,
                                    test::Frame(round, test::LayerTwoPacket(host, other, "x"))));
      device.SendTransfer(static_cast<uint8_t>(10 + (round + i) % 6), std::string(round % 50, 'b'));
      switch ((round + i++) % 5) {
        case 0:
          device.Connect();
          break;
        case 1:
          relay_.Send(test::RelayShutdown(host));
          device.Connect();
          break;
        case 2:
          device.Reset(test::stream_id::kStreamDown);
          device.Reset(test::stream_id::kControl);
          device.Reset(300);
          break;
        case 3:
          // Streams that the gateway also opens, before the hello that names the host.
          device.Open();
          device.Write(test::stream_id::kControl, "early");
          device.Write(test::stream_id::kStreamDown, "early");
          device.SendHello();
          break;
        default:
          device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(other, host, "y"));
      }
    }
    ASSERT_TRUE(all_connected()) << round;
  }

  // A device whose restart was answered just before the relay's shutdown took effect does not
  // know that it is gone, because the gateway closes silently. It would time out; here it starts
  // again at once.
  for (test::TestDevice& device : devices) {
    const bool lost = OnDispatchLoop([&] {
      return endpoint_->GetConnectionIdByHostId(device.host()) != device.connection_id();
    });
    if (lost) device.Connect();
  }
  ASSERT_TRUE(all_connected());
  ASSERT_TRUE(test::WaitUntil([&] {
    return g_total_quic_server_cnt == static_cast<int>(kDevices) &&
           g_total_connected_client_cnt == static_cast<int>(kDevices) &&
           bindings->binding_count() == kDevices && nodes->node_count() == kDevices;
  })) << g_total_quic_server_cnt
      << " connections, " << g_total_connected_client_cnt << " hosts";
  // A late datagram of a device may still be taken for the first packet of a new connection, so
  // the hosts are removed until nothing of them is left.
  devices.clear();
  EXPECT_TRUE(test::WaitUntil([&] {
    for (uint32_t host = kFirstHost; host < kFirstHost + kDevices; ++host) {
      endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
    }
    return g_total_quic_server_cnt == 0 && g_total_connected_client_cnt == 0 &&
           port->descriptor_count() == descriptors && port->connection_id_count() == 0 &&
           bindings->binding_count() == 0 && nodes->node_count() == 0;
  }));
}

TEST_F(Endpoint, AFrontGatewayClosesAnIdleConnectionSilentlyAndCountsIt) {
  Start(FRONT_GATEWAY_MODE);
  const int idle_seconds = param_quic_connection_timeout.set(1);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost});
  device.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); }));

  // The device is still while its loop does not run, and sends nothing.
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(device.connection_id()) == 0; }));
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointFgwConnectionTimeout], 1u);
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointBgwConnectionTimeout], 0u);
  // Whatever the close sent left before the removal, and would be read at once.
  EXPECT_FALSE(loop.RunUntil([&] { return device.close_error().has_value(); },
                             std::chrono::milliseconds(100)));
  param_quic_connection_timeout.set(idle_seconds);
}

TEST_F(Endpoint, ConnectionDeadlinesFollowTheKeyLifetimeAndTheLink) {
  using Delta = net::QuicTime::Delta;
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(kHost)));
  TeskQuicServer* const server = Admitted(IdOf(kHost));
  ASSERT_NE(server, nullptr);
  test::RunOn(server->GetMessageLoop(), [&] {
    net::QuicConnection& connection = *server->sessions()->connection();
    TeskQuicKeyExchangeManager& keys = *server->GetKeyExchangeManager();
    const auto overall_from_now = [&] {
      const net::QuicTime deadline =
          connection.create_time() + connection.overall_connection_timeout();
      return (deadline - connection.clock()->Now()).ToSeconds();
    };
    EXPECT_EQ(connection.idle_network_timeout(), Delta::FromSeconds(120));
    EXPECT_EQ(connection.overall_connection_timeout(), Delta::FromSeconds(240));
    EXPECT_TRUE(connection.silent_close_enabled());
    EXPECT_FALSE(connection.network_timeout_close_action());

    struct Case {
      int64_t key_left;
      int link;
      int64_t overall;
    };
    // An expired key gets the grace period as its new lifetime.
    for (const Case& c : {Case{3600, 0, 3620}, {3600, 2, 3740}, {0, 0, 30}, {0, 2, 40}}) {
      SCOPED_TRACE(testing::Message() << c.key_left << " s of key left on link " << c.link);
      keys.SetKeyRemainTime(c.key_left);
      connection.SetConnectionSlaveIndex(c.link);
      server->SetConnectionTimeout(60);
      EXPECT_EQ(connection.idle_network_timeout(), Delta::FromSeconds(60));
      EXPECT_NEAR(overall_from_now(), c.overall, 1);
      EXPECT_NEAR(keys.GetKeyRemainTimeUntilNow(), c.key_left > 0 ? c.key_left : c.overall, 1);
      EXPECT_TRUE(connection.silent_close_enabled());
    }
  });
}

}  // namespace

void test::endpoint::Endpoint::ExpectSilentIdleClose(TESK_SOCKET_WORK_MODE mode) {
  const int saved_timeout = param_quic_connection_timeout.set(1);
  Start(mode);
  Offer(FirstPacket(IdOf(kHost)));
  ASSERT_NE(Admitted(IdOf(kHost)), nullptr);
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost)) == 0; }));
  param_quic_connection_timeout.set(saved_timeout);
  const auto counters = endpoint_->CounterTotals();
  const bool front = mode == FRONT_GATEWAY_MODE;
  EXPECT_EQ(counters[kEndpointFgwConnectionTimeout], front ? 1u : 0u);
  EXPECT_EQ(counters[kEndpointBgwConnectionTimeout], front ? 0u : 1u);
  EXPECT_FALSE(PeerHasMail());
  EXPECT_EQ(g_total_quic_server_cnt, 0);
}

namespace {

// The front gateway closes an idle connection itself; on the back gateway the QUIC connection
// does. Either way the client hears nothing.
TEST_F(Endpoint, AnIdleConnectionOfTheFrontGatewayEndsSilentlyAndIsCounted) {
  ExpectSilentIdleClose(FRONT_GATEWAY_MODE);
}

TEST_F(Endpoint, AnIdleConnectionOfTheBackGatewayEndsSilentlyAndIsCounted) {
  ExpectSilentIdleClose(BACK_GATEWAY_MODE);
}

TEST_F(Endpoint, EveryCloseOfASessionEndsItsConnectionOnce) {
  constexpr uint32_t kRefused = kHost + 1;
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(kHost)));
  Offer(FirstPacket(IdOf(kRefused)));
  TeskQuicServer* const reset = Admitted(IdOf(kHost));
  TeskQuicServer* const refused = Admitted(IdOf(kRefused));
  ASSERT_TRUE(reset && refused);

  // Only a peer's close frame brings this error to a session.
  test::RunOn(reset->GetMessageLoop(), [&] {
    reset->sessions()->connection()->CloseConnection(net::QUIC_PUBLIC_RESET, /*from_peer=*/true);
  });
  uint64_t invalid_before = 0;
  test::RunOn(refused->GetMessageLoop(), [&] {
    invalid_before = endpoint_->CounterTotals()[kEndpointInvalidPacket];
    refused->onEvtConnectClosed(kQcInvalidHost);
    refused->onEvtConnectClosed(kQcInvalidHost);
  });
  EXPECT_TRUE(test::WaitUntil(
      [&] { return DescriptorOf(IdOf(kHost)) == 0 && DescriptorOf(IdOf(kRefused)) == 0; }));
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointInvalidPacket], invalid_before + 1);
  EXPECT_EQ(g_total_quic_server_cnt, 0);
}

TEST_F(Endpoint, ConnectionsThatEndInEveryWayAtOnceLeaveNothingBehind) {
  constexpr uint32_t kHosts = 60;
  constexpr uint32_t kRounds = 30;
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/18);
  EpollSocketLowPort* const port = system_->EpollSocketPort();
  TeskQuicRelayEventHandle* const bindings = system_->L1QuicEngine()->Relay()->GetRelayEvtHandle();
  const size_t descriptors = port->descriptor_count();
  // A new connection may be ended before or after the relay has answered for it.
  relay_.Delay(test::relay_type::kQuery, std::chrono::milliseconds(1));

  for (uint32_t round = 0; round < kRounds; ++round) {
    for (uint32_t host = 1; host <= kHosts; ++host) Offer(FirstPacket(IdOf(host, round % 2)));
    for (uint32_t host = 1; host <= kHosts; ++host) {
      switch (host % 4) {
        case 0:
          endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/false);
          break;
        case 1:
          OnDispatchLoop([&] {
            if (TeskQuicServer* server = endpoint_->GetQuicServer(IdOf(host, round % 2))) {
              server->SendDeleteRequest(kQcInvalidHost);
            }
          });
          break;
        case 2:
          // Takes over from the previous one, which is closed at the same time.
          Offer(FirstPacket(IdOf(host, 2)));
          endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/false);
          break;
        case 3:
          // The same id again, while the previous one is being removed.
          endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/false);
          Offer(FirstPacket(IdOf(host, round % 2)));
          break;
      }
    }
  }
  // A first packet that came while its id was still closing waits as the newcomer, and opens its
  // connection only once the old one has gone: a removal can thus leave a successor behind it.
  const auto remove_all = [&] {
    for (uint32_t host = 1; host <= kHosts; ++host) {
      endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
    }
  };
  remove_all();
  EXPECT_TRUE(test::WaitUntil([&] {
    if (OnDispatchLoop([&] { return endpoint_->connection_count(); }) != 0) remove_all();
    return g_total_quic_server_cnt == 0 && port->descriptor_count() == descriptors &&
           bindings->binding_count() == 0;
  })) << g_total_quic_server_cnt
      << " connections, " << port->descriptor_count() << " descriptors, "
      << bindings->binding_count() << " bindings";
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->connection_count(); }), 0u);
  EXPECT_EQ(port->connection_id_count(), 0u);
}

}  // namespace
