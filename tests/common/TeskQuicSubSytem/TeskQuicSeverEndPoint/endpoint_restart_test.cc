// Resets, and devices that come back under the connection id they had.

#include "endpoint_fixture.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::kHost;

// Layer 1 discards a peer's public resets, so the states' handling is reached by raising the event.
TEST_F(Endpoint, AResetIsIgnoredBeforeTheHelloAndRebuildsTheSessionAfterIt) {
  // Nothing authenticates a reset.
  const test::UnbudgetedStrangerLines unbudgeted;
  Start(FRONT_GATEWAY_MODE);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost});
  device.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  constexpr uint32_t kStranger = 0x106;
  Offer(FirstPacket(IdOf(kStranger)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kStranger));
  ASSERT_TRUE(test::WaitUntil([&] { return HasSession(IdOf(kStranger)); }));

  // Whether the connection under the session is a new one, which has received nothing yet.
  const auto reset = [&](uint64_t id, uint32_t host) {
    TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
    return test::RunOn(server->GetMessageLoop(), [&] {
      server->evtResetMessageIn(id, host);
      return server->sessions()->connection()->GetStats().packets_received == 0;
    });
  };
  const test::LogCapture log;
  EXPECT_FALSE(reset(IdOf(kStranger), kStranger));
  EXPECT_EQ(log.Count("TeskQuicServerStateSetup::evtResetMessageIn"), 1);
  EXPECT_TRUE(reset(IdOf(kHost), kHost));
  EXPECT_EQ(log.Count("TeskQuicServerStateActive::evtResetMessageIn, create new session"), 1);

  // The device's next hello is a resume on the new session.
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, 2));
}

// Copies of a device's packets sent again long after are dropped by its connection; the device
// itself, restarted with the same connection id at numbers far below its last ones, closes it with
// its new hello and comes back at its next one.
TEST_F(Endpoint, ADeviceRestartedFarBelowItsLastNumbersComesBackWhileCopiesChangeNothing) {
  constexpr uint64_t kPackets = 10'000;
  constexpr uint64_t kFirstHop = 400'000;
  Start(FRONT_GATEWAY_MODE);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost, .hop = kFirstHop});
  device.SetRecording(true);
  device.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  TeskQuicServer* const server = Admitted(device.connection_id());
  ASSERT_NE(server, nullptr);
  const auto on_server = [&](auto what) {
    return test::RunOn(server->GetMessageLoop(),
                       [&] { return what(*server->sessions()->connection()); });
  };
  const auto stats = [&] {
    return on_server([](net::QuicConnection& connection) { return connection.GetStats(); });
  };
  const auto is_hello = [](const std::string& datagram) {
    return (static_cast<uint8_t>(datagram[0]) & net::PACKET_PUBLIC_FLAGS_VERSION) != 0;
  };
  const std::string first_hello = device.sent().front();
  // Pings in batches, each batch sent, received and acknowledged in full before the next; some
  // share a packet. A batch held back by the congestion window goes out only once the device
  // reads the acknowledgements that open it.
  const auto received_before = stats().packets_received;
  const auto sent_before = device.connection().GetStats().packets_sent;
  while (stats().packets_received - received_before < kPackets) {
    for (int i = 0; i < 100; ++i) device.connection().SendPingAtOnce();
    ASSERT_TRUE(loop.RunUntil([&] {
      net::QuicConnection& connection = device.connection();
      const net::QuicSentPacketManager& sent = connection.sent_packet_manager();
      return !connection.HasQueuedData() && !sent.HasInFlightPackets() &&
             !sent.HasPendingRetransmissions() &&
             stats().packets_received - received_before >=
                 connection.GetStats().packets_sent - sent_before;
    }));
  }
  // The connection's first packets after its hello carry whole numbers, so that a copy of one
  // stands for its own number, now far below the last; a copy of a later, shorter-numbered one
  // would stand for another number and not even open.
  const auto early = std::ranges::find_if(device.sent(), [&](const std::string& datagram) {
    return !is_hello(datagram) &&
           net::get_packet_number_length(static_cast<uint8_t>(datagram[0])) == 4;
  });
  ASSERT_NE(early, device.sent().end());
  const std::string early_packet = *early;

  // A ping sent behind the copies is answered only if they left the connection open: an answer
  // that acknowledges more than the gateway had received before them.
  const auto before = stats();
  const auto received_last = on_server(
      [](net::QuicConnection& connection) { return connection.get_last_recv_packet_number(); });
  // The gateway clears the reserve bits before its connection reads a datagram: other bits make
  // the same hello, no new one.
  std::string marked_hello = first_hello;
  marked_hello[0] = static_cast<char>(marked_hello[0] | 0xC0);
  ASSERT_NE(marked_hello, first_hello);
  device.SendRaw(first_hello);
  device.SendRaw(marked_hello);
  device.SendRaw(early_packet);
  device.connection().SendPingAtOnce();
  ASSERT_TRUE(loop.RunUntil([&] {
    return !device.connected() ||
           device.connection().sent_packet_manager().largest_observed() > received_last;
  }));
  ASSERT_TRUE(device.connected());
  ASSERT_EQ(OnDispatchLoop([&] { return endpoint_->GetQuicServer(device.connection_id()); }),
            server);
  const auto after = stats();
  EXPECT_EQ(after.packets_dropped, before.packets_dropped + 3);
  EXPECT_EQ(after.undecryptable_packets_received, before.undecryptable_packets_received);
  EXPECT_EQ(g_total_quic_server_cnt, 1);

  // The relay lets the lower hop in; it is the gateway's own connection that must give way. The
  // device comes back at the hop it began at, whose first number its old hello had too, and then
  // at a hop below that.
  size_t queries = 1;
  uint64_t connected_hop = kFirstHop;
  for (const uint64_t hop : {kFirstHop, kFirstHop - net::kPacketNumberHopSize}) {
    SCOPED_TRACE(hop);
    // Not before the gateway has told the relay the receive hop of the connection now open.
    ASSERT_TRUE(test::WaitUntil([&] { return relay_.Host(kHost).receive_hop > connected_hop; }));
    test::RelayHost record = relay_.Host(kHost);
    record.receive_hop = hop;
    relay_.SetHost(kHost, record);
    device.options().hop = hop;
    device.sent().clear();
    device.Connect();
    // Its first hello alone, before the device's loop can send another, closes the old connection.
    ASSERT_EQ(device.sent().size(), 1u);
    ASSERT_TRUE(is_hello(device.sent().front()));
    EXPECT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return endpoint_->GetQuicServer(device.connection_id()); }) ==
                 nullptr &&
             g_total_quic_server_cnt == 0;
    }));
    // The device's next hello is let in.
    ASSERT_TRUE(loop.RunUntil([&] { return device.connected(); }));
    ++queries;
    EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost, queries));
    EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, queries));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), queries);
    EXPECT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 1; }));
    connected_hop = hop;
  }
}

}  // namespace
