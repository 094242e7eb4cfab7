// The endpoint of a gateway in this process, among senders that have no keys.

#include "endpoint_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/udp_packet_item.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection/tesk_quic_server.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/connection_counts.h"
#include "common/TeskQuicSubSytem/TeskQuicSeverEndPoint/tesk_quic_sever_end_point.h"
#include "common/TeskQuicSubSytem/address_share.h"
#include "common/TeskQuicSubSytem/gateway_socket_system.h"
#include "common/TeskQuicSubSytem/keys/tesk_quic_key_exchange_manager.h"
#include "common/TeskQuicSubSytem/lumosocket/lumo_socket_base.h"
#include "common/TeskQuicSubSytem/qc_module.h"
#include "common/TeskQuicSubSytem/quic_engine.h"
#include "common/TeskQuicSubSytem/relay/tesk_quic_relay_event_handle.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay.h"
#include "common/TeskQuicSubSytem/relay/tesk_relay_ctrl.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_packet_writer.h"
#include "common/TeskQuicSubSytem/session/tesk_quic_session.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "first_packet.h"
#include "net/quic/connection/packet_number_hop.h"
#include "net/quic/connection/quic_connection.h"
#include "net/quic/crypto/quic_random.h"
#include "service/statistic/counters.h"
#include "support/device/test_device.h"
#include "support/hex.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/quic/simulated_link.h"
#include "support/relay/scripted_relay.h"
#include "support/run_on_loop.h"
#include "support/wait.h"

namespace {

using test::FirstPacket;
using test::endpoint::Endpoint;
using test::endpoint::GivenDraws;
using test::endpoint::kHost;

TEST_F(Endpoint, OpensOneConnectionForEachPlausibleFirstPacket) {
  Start(FRONT_GATEWAY_MODE);
  peer_.Send(address_, FirstPacket(IdOf(1), 101));
  peer_.Send(address_, FirstPacket(IdOf(2), 1, 0x3E));
  peer_.Send(address_, FirstPacket(IdOf(3), 0));
  peer_.Send(address_, FirstPacket(IdOf(kHost), 1, 0xC0 | test::kFirstPacketFlags));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  const int fd = DescriptorOf(IdOf(kHost));
  Offer(FirstPacket(IdOf(kHost), 2));
  EXPECT_EQ(DescriptorOf(IdOf(kHost)), fd);
  EXPECT_EQ(g_total_quic_server_cnt, 1);
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->accepted_id_count(); }), 0u);
  EXPECT_GE(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

TEST_F(Endpoint, AsksTheRelayOnlyAboutPlausibleFirstPackets) {
  const struct {
    uint32_t host;
    uint64_t number;
    uint8_t flags;
    bool asked;
  } kCases[] = {
      {1, 1, test::kFirstPacketFlags, true},
      {2, 100, test::kFirstPacketFlags, true},
      {3, 200'001, test::kFirstPacketFlags, true},
      {4, 400'030, test::kFirstPacketFlags, true},
      {5, 0, test::kFirstPacketFlags, false},
      {6, 101, test::kFirstPacketFlags, false},
      {7, 200'000, test::kFirstPacketFlags, false},
      {8, 200'031, test::kFirstPacketFlags, false},
      {9, 1, test::kFirstPacketFlags & ~0x01, false},
      {10, 1, test::kFirstPacketFlags | 0x02, false},
  };
  Start(FRONT_GATEWAY_MODE);
  for (const auto& c : kCases) Offer(FirstPacket(IdOf(c.host), c.number, c.flags));
  // Host 0 gets a connection, which is closed without a question, and a repeated id gets nothing.
  Offer(FirstPacket(IdOf(0, 5)));
  Offer(FirstPacket(IdOf(1), 2));
  // An admitted connection may already be gone again: the relay answers at once, and number 100
  // is refused after the question. So the question is the proof of admission.
  for (const auto& c : kCases) {
    if (c.asked) {
      EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, c.host)) << c.host;
    } else {
      EXPECT_EQ(DescriptorOf(IdOf(c.host)), 0) << c.host;
    }
  }
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(0, 5)) == 0; }));
  for (const auto& c : kCases) {
    if (!c.asked) {
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery, c.host), 0u) << c.host;
    }
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 4u);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, 1), 1u);
}

TEST_F(Endpoint, AFirstPacketMustFollowTheHopThatTheRelayKnows) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = 400'000});
  // The connection stays while the test looks.
  const auto has_session = [&] { return HasSession(IdOf(kHost)); };

  Offer(FirstPacket(IdOf(kHost), 200'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost)) == 0; }));

  // Judged by the answer to the first, which the endpoint keeps.
  Offer(FirstPacket(IdOf(kHost), 400'001));
  EXPECT_TRUE(test::WaitUntil(has_session));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);

  // A host that the relay does not know is refused too, and counted as invalid.
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointInvalidPacket], 0u);
  constexpr uint32_t kUnknown = 0x106;
  relay_.SetHost(kUnknown, {.state = 1});
  Offer(FirstPacket(IdOf(kUnknown)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kUnknown));
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kUnknown)) == 0; }));
  EXPECT_EQ(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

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

TEST_F(Endpoint, RefusesHostZeroWithoutAskingTheRelay) {
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(0, 5)));
  Offer(FirstPacket(IdOf(kHost)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(0, 5)) == 0; }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), 1u);
  EXPECT_GE(endpoint_->CounterTotals()[kEndpointInvalidPacket], 1u);
}

// Only a newcomer with the host's keys takes over, with its holder's answer: the relay is asked
// once.
TEST_F(Endpoint, ANewcomerTakesOverFromAnUnestablishedHolderOnlyWithTheHostsKeys) {
  Start(FRONT_GATEWAY_MODE);
  const auto gone = [&](uint64_t id) { return test::WaitUntil([&] { return !DescriptorOf(id); }); };
  // Until the answer they wait, and the later one without the keys does not displace the other.
  AnswerAHolderWithANewcomerBeside(test::ForgedFirstPacket(IdOf(kHost, 9), 400'001));
  if (HasFatalFailure()) return;
  ASSERT_NE(Admitted(IdOf(kHost, 8)), nullptr);
  EXPECT_TRUE(gone(IdOf(kHost, 7)));
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 9)), 0);

  // Once the answer is known, they are judged at once, and one with the keys takes over from a
  // holder that proves the host only from a later hop.
  Offer(test::ForgedFirstPacket(IdOf(kHost, 10), 600'001));
  Offer(FirstPacket(IdOf(kHost, 11), 600'001));
  ASSERT_NE(Admitted(IdOf(kHost, 11)), nullptr);
  EXPECT_TRUE(gone(IdOf(kHost, 8)));
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 10)), 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(g_total_quic_server_cnt, 1);

  // The host's own device takes over in the same way, from its next hop, and connects.
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost, .word = 12, .hop = 800'000});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  EXPECT_TRUE(gone(IdOf(kHost, 11)));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

TEST_F(Endpoint, ALateReleaseLeavesTheSuccessorAlone) {
  Start(FRONT_GATEWAY_MODE);
  Connect(kHost);
  const int old_fd = DescriptorOf(IdOf(kHost));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcHostProhibited, /*need_wait=*/true);
  EXPECT_EQ(DescriptorOf(IdOf(kHost)), 0);
  EXPECT_EQ(g_total_connected_client_cnt, 0);
  EXPECT_FALSE(endpoint_->HostInPendingDeleteStatus(kHost));
  EXPECT_FALSE(endpoint_->CheckConnectionStatus(IdOf(kHost)));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcHostProhibited, /*need_wait=*/true);

  Connect(kHost);
  endpoint_->SendUnbindHostID2ConnectionIDReq(kHost, old_fd);
  OnDispatchLoop([&] {
    endpoint_->RemoveClient(IdOf(kHost), old_fd);
    EXPECT_EQ(endpoint_->GetConnectionIdByHostId(kHost), IdOf(kHost));
    EXPECT_EQ(endpoint_->accepted_id_count(), 1u);
  });
  EXPECT_EQ(g_total_connected_client_cnt, 1);
}

TEST_F(Endpoint, TheRelaysShutdownFindsAConnectionWithAnyLowerWord) {
  Start(FRONT_GATEWAY_MODE);
  Offer(FirstPacket(IdOf(kHost, 7)));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  endpoint_->OnEvtConnected(kHost, IdOf(kHost, 7));
  ASSERT_TRUE(test::WaitUntil([] { return g_total_connected_client_cnt == 1; }));

  relay_.Send(test::RelayShutdown(kHost));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kShutdownAnswer, kHost));
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 7)) == 0; }));
  EXPECT_EQ(g_total_quic_server_cnt, 0);
  EXPECT_EQ(g_total_connected_client_cnt, 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);

  // Also before its hello, by the endpoint's own tables.
  Offer(FirstPacket(IdOf(kHost, 8)));
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 8)), 0);
}

// The host's keys open its earlier first packets too, so a copy of one sent again under its own
// connection id must not take over, before the answer or after it.
TEST_F(Endpoint, AReplayedEarlierFirstPacketOfTheHostDoesNotTakeOver) {
  Start(FRONT_GATEWAY_MODE);
  relay_.SetHost(kHost, {.receive_hop = 400'000});
  HoldHostAwaitingItsAnswer(FirstPacket(IdOf(kHost, 7), 400'001));
  if (HasFatalFailure()) return;
  Offer(FirstPacket(IdOf(kHost, 8), 200'001));
  relay_.Release(test::relay_type::kQuery);
  EXPECT_NE(Admitted(IdOf(kHost, 7)), nullptr);

  Offer(FirstPacket(IdOf(kHost, 9), 200'001));
  // Judged after the replay, on the same loop. The device's next attempt comes from its next hop.
  Offer(FirstPacket(IdOf(kHost, 10), 600'001));
  EXPECT_NE(Admitted(IdOf(kHost, 10)), nullptr);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 8)), 0);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 9)), 0);
}

// The device's first packet can reach the gateway just behind the relay's answer to a stranger's
// holder, which fails at it. The answer judges the device's packet all the same.
TEST_F(Endpoint, AProvenFirstPacketJustBehindAFailingHoldersAnswerIsTakenAtIt) {
  Start(FRONT_GATEWAY_MODE);
  HoldHostAwaitingItsAnswer(test::ForgedFirstPacket(IdOf(kHost, 7), 400'001));
  if (HasFatalFailure()) return;
  // The answer waits on the holder's loop, ahead of the device's packet.
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  OnDispatchLoop([] {});
  Offer(FirstPacket(IdOf(kHost, 8), 400'001));
  stalls.clear();
  EXPECT_NE(Admitted(IdOf(kHost, 8)), nullptr);
  EXPECT_EQ(DescriptorOf(IdOf(kHost, 7)), 0);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The device's hello can reach the holder under its own id just behind the relay's answer, while
// the endpoint judges by the answer what waited beside it. It is judged by the answer too, and
// opens the device's connection once the failed holder has gone.
TEST_F(Endpoint, AHelloUnderTheHoldersIdJustBehindItsAnswerIsTakenAtIt) {
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 7);
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  HoldHostAwaitingItsAnswer(test::ForgedFirstPacket(id, 400'001));
  if (HasFatalFailure()) return;
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  // Behind the answer on the holder's loop.
  OnDispatchLoop([&] {
    TeskQuicServer* const holder = endpoint_->GetQuicServer(id);
    ASSERT_NE(holder, nullptr);
    holder->GetMessageLoop()->PostTask(
        FROM_HERE, [this, holder, device, id] { HandHelloToHolder(holder, device, id); });
  });
  stalls.clear();
  ExpectAdmittedFrom(id, device);
}

// A device whose answer is slow sends its hello again under the same id, and the copy can reach the
// holder just behind the relay's answer, while the endpoint judges by the answer what waited beside
// it. The holder goes on with a hello that proves the host, its own or one taken at the answer, so
// it answers the device itself: a successor under the same id would follow the holder's close,
// which ends the device's connection, and ask the relay again.
TEST_F(Endpoint, TheDevicesHelloAgainJustBehindTheAnswerLeavesTheHolderToAnswerIt) {
  const struct {
    const char* name;
    bool junk_holds;  // Junk is the first packet, and the device's hello waits beside it.
    uint64_t again;   // The number of the copy.
  } kCases[] = {{"a duplicate", false, 400'001},
                {"a resend", false, 400'002},
                {"a resend of the hello taken at the answer", true, 400'002}};
  Start(FRONT_GATEWAY_MODE);
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  uint32_t host = 0x500;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t id = IdOf(++host, 7);
    relay_.Hold(test::relay_type::kQuery);
    Offer(c.junk_holds ? test::ForgedFirstPacket(id, 400'001) : FirstPacket(id, 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host));
    TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
    ASSERT_NE(holder, nullptr);
    if (c.junk_holds) {
      test::RunOn(holder->GetMessageLoop(), [&] { HandHelloToHolder(holder, device, id); });
      OnDispatchLoop([] {});
    }
    const int descriptor = DescriptorOf(id);
    auto stalls = StallConnectionThreads();
    ReleaseTheAnswerToTheHolder();
    if (HasFatalFailure()) return;
    // Behind the answer on the holder's loop.
    holder->GetMessageLoop()->PostTask(FROM_HERE, [this, holder, device, id, again = c.again] {
      HandHelloToHolder(holder, device, id, again);
    });
    stalls.clear();
    TeskQuicServer* const admitted = Admitted(id);
    ASSERT_NE(admitted, nullptr);
    EXPECT_EQ(admitted->remtoe_addr(), c.junk_holds ? device : peer_.address());
    EXPECT_EQ(DescriptorOf(id), descriptor) << "another connection took the holder's place";
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u);
  }
}

// A copy of the device's hello that reaches the gateway first, from another address, holds the
// device's id: the device's hello just behind the answer leaves it. The device's next packet, which
// no copy can carry before the device sends it, moves the connection to the device.
TEST_F(Endpoint, ACopyOfTheHelloFirstFromElsewhereLeavesTheConnectionToTheDevicesNextPacket) {
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 7);
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  relay_.Hold(test::relay_type::kQuery);
  OfferFrom(FirstPacket(id, 400'001), 77);
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(holder, nullptr);
  const net::IPEndPoint elsewhere = holder->remtoe_addr();
  ASSERT_NE(elsewhere, device);
  auto stalls = StallConnectionThreads();
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  holder->GetMessageLoop()->PostTask(
      FROM_HERE, [this, holder, device, id] { HandHelloToHolder(holder, device, id); });
  stalls.clear();
  ASSERT_EQ(Admitted(id), holder);
  EXPECT_EQ(holder->remtoe_addr(), elsewhere);
  const auto peer = [&] {
    return OnServerLoop(id,
                        [](TeskQuicServer* server) {
                          return server->sessions()->connection()->peer_address();
                        })
        .value_or(net::IPEndPoint());
  };
  EXPECT_EQ(peer(), elsewhere);
  test::RunOn(holder->GetMessageLoop(), [&] { HandHelloToHolder(holder, device, id, 400'002); });
  EXPECT_EQ(peer(), device);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The same when the hello reaches the holder after it has failed at the answer, before it is gone.
TEST_F(Endpoint, AHelloUnderTheHoldersIdJustAfterItFailedIsTakenAtTheAnswer) {
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 7);
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  HoldHostAwaitingItsAnswer(test::ForgedFirstPacket(id, 400'001));
  if (HasFatalFailure()) return;
  TeskQuicServer* const holder = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  ASSERT_NE(holder, nullptr);
  base::MessageLoop* const holder_loop = holder->GetMessageLoop();
  auto stalled = std::make_unique<test::LoopStall>(holder_loop);
  ReleaseTheAnswerToTheHolder();
  if (HasFatalFailure()) return;
  OnDispatchLoop([] {});
  // The holder takes its answer while the endpoint is busy, and the endpoint's judgement of it
  // waits on the holder's loop until the hello is behind it.
  auto busy = std::make_unique<test::LoopStall>(endpoint_->getDispatchThread());
  stalled.reset();
  test::RunOn(holder_loop, [] {});
  stalled = std::make_unique<test::LoopStall>(holder_loop);
  busy.reset();
  OnDispatchLoop([] {});
  holder_loop->PostTask(FROM_HERE, [this, holder, device, id] {
    EXPECT_TRUE(holder->closed());
    HandHelloToHolder(holder, device, id);
  });
  stalled.reset();
  ExpectAdmittedFrom(id, device);
}

// Connection ids are on the wire, so a stranger can send junk under the one that a device has just
// used.
TEST_F(Endpoint, JunkUnderAWaitingNewcomersOwnConnectionIdDoesNotDisplaceIt) {
  Start(FRONT_GATEWAY_MODE);
  AnswerAHolderWithANewcomerBeside(test::ForgedFirstPacket(IdOf(kHost, 8), 400'002));
  if (HasFatalFailure()) return;
  EXPECT_NE(Admitted(IdOf(kHost, 8)), nullptr);
}

// A host's waiting newcomers are bounded: the oldest gives way.
TEST_F(Endpoint, ANewcomerPushedOutBeforeTheAnswerDoesNotTakeOver) {
  constexpr uint32_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  const struct {
    uint32_t host;
    uint32_t later_strangers;
    bool takes_over;
  } kCases[] = {{kHost, kBound - 1, true}, {kHost + 1, kBound, false}};
  for (const auto& c : kCases) {
    Offer(test::ForgedFirstPacket(IdOf(c.host, 1), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, c.host));
    Offer(FirstPacket(IdOf(c.host, 2), 400'001));
    for (uint32_t i = 0; i < c.later_strangers; ++i) {
      Offer(test::ForgedFirstPacket(IdOf(c.host, 3 + i), 400'001));
    }
  }
  relay_.Release(test::relay_type::kQuery);
  for (const auto& c : kCases) {
    // The successor, if any, is filed as its holder goes.
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(c.host, 1)) == 0; })) << c.host;
    EXPECT_EQ(DescriptorOf(IdOf(c.host, 2)) != 0, c.takes_over) << c.host;
  }
}

// All hosts' newcomers together are bounded too: once that many wait, the next is dropped.
TEST_F(Endpoint, NoMoreNewcomersWaitForTheirHoldersThanTheBound) {
  constexpr uint32_t kBound = TeskQuicSeverEndPoint::kMaxWaitingNewcomers;
  constexpr uint32_t kPerHost = AdmissionBook::kMaxNewcomersOfHost;
  constexpr uint32_t kLast = kBound / kPerHost + 1;
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 1; host <= kLast; ++host) {
      OfferFrom(test::ForgedFirstPacket(IdOf(host, 1), 400'001), host);
    }
    for (uint32_t host = 1; host < kLast; ++host) {
      for (uint32_t i = 0; i < kPerHost; ++i) {
        Offer(test::ForgedFirstPacket(IdOf(host, 2 + i), 400'001));
      }
    }
    EXPECT_EQ(endpoint_->waiting_newcomer_count(), kBound);
    // It would open, but there is no room for it to wait.
    Offer(FirstPacket(IdOf(kLast, 2), 400'001));
    EXPECT_EQ(endpoint_->waiting_newcomer_count(), kBound);
  });
  relay_.Release(test::relay_type::kQuery);
  EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kLast, 1)) == 0; }));
  EXPECT_EQ(DescriptorOf(IdOf(kLast, 2)), 0);
  EXPECT_TRUE(test::WaitUntil(
      [&] { return OnDispatchLoop([&] { return endpoint_->waiting_newcomer_count(); }) == 0; }));
}

// Which connection a full table closes is drawn from all that wait for the relay, newest and oldest
// alike. The draws here are given; the endpoint's own come from the system's random source.
TEST_F(Endpoint, AFullTableClosesAConnectionDrawnAtRandomFromThoseThatWaitForTheRelay) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  GivenDraws draws;
  // No connection can be removed while their threads stall. Hosts fill the table in order, each
  // from an address of its own; one that leaves takes the place of the last in the draw.
  auto stalls = StallConnectionThreads();
  FillTable();
  OnDispatchLoop([&] {
    endpoint_->admissions().SetRandom(&draws);
    EXPECT_EQ(endpoint_->unestablished_count(), kCap);
    // The first leaves the table with its hello, and host kCap takes its place in the draw; the
    // next fills the room that it left.
    endpoint_->HandleOnEvtConnected(1, IdOf(1));
    OfferFrom(FirstPacket(IdOf(kCap + 1)), kCap + 1);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    const struct {
      uint64_t draw;
      uint32_t closed;
    } kCases[] = {
        {0, kCap},              // In the first place.
        {41, 42},               // Host kCap + 2, the newest, takes its place.
        {kCap + 41, kCap + 2},  // A draw beyond the count wraps.
        {kCap - 1, kCap + 4},   // The last place holds the newest.
    };
    uint32_t next = kCap + 2;
    size_t evicted = 0;
    for (const auto& c : kCases) {
      draws.values.push_back(c.draw);
      OfferFrom(FirstPacket(IdOf(next)), next);
      ++next;
      EXPECT_EQ(endpoint_->unestablished_count(), kCap) << c.draw;
      EXPECT_EQ(endpoint_->evicted_count(), ++evicted) << c.draw;
      EXPECT_TRUE(endpoint_->IsEvicted(IdOf(c.closed))) << c.draw;
    }
    for (const uint32_t host : {1u, 2u, 41u, 43u, kCap - 1, kCap + 1, kCap + 3, kCap + 5}) {
      EXPECT_FALSE(endpoint_->IsEvicted(IdOf(host))) << host;
      EXPECT_NE(endpoint_->GetQuicServer(IdOf(host)), nullptr) << host;
    }
    endpoint_->admissions().SetRandom(nullptr);
  });
  stalls.clear();
  for (const uint32_t host : {kCap, 42u, kCap + 2, kCap + 4}) {
    EXPECT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host)) == 0; })) << host;
  }
}

// A connection that opens with a kept answer does not wait for the relay, however long its own
// thread takes to start it, so a full table does not close it.
TEST_F(Endpoint, AFullTableNeverClosesAConnectionThatOpensWithAKeptAnswer) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kDevice = 2 * kCap;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  Start(FRONT_GATEWAY_MODE);
  // A stranger's holder fails at the answer, which is kept.
  Offer(test::ForgedFirstPacket(IdOf(kDevice, 1), 1));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kDevice));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kDevice, 1)) == 0; }));
  relay_.Drop(test::relay_type::kQuery);
  GivenDraws draws;  // Each draw is 0, the first place.
  auto stalls = StallConnectionThreads();
  OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
  Offer(FirstPacket(IdOf(kDevice, 2), 1));
  FillTable();
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->evicted_count(), 1u);
    EXPECT_FALSE(endpoint_->IsEvicted(IdOf(kDevice, 2)));
    endpoint_->admissions().SetRandom(nullptr);
  });
  stalls.clear();
  EXPECT_NE(Admitted(IdOf(kDevice, 2)), nullptr);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kDevice), 1u);
}

// A full table can close a holder whose answer is already on its way to it. That answer still
// judges what waited beside the holder, and the device's first packet among it, under another id or
// under the holder's own, opens the host's next connection once the holder is gone, from the
// device's address and without another query; a stranger's recording of an earlier hop that came
// after it does not.
TEST_F(Endpoint, AFullTableThatClosesAHolderLeavesItsAnswerToJudgeWhatWaitedBesideIt) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling, twice.
  param_host_query_flight_limit.set(4 * kCap);
  param_host_query_rate.set(4 * kCap);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  // The queries of the first case's table, which the relay drops, still count during the second,
  // which counts its own answer among them: the budget's clock stands still, so that however slowly
  // the test runs none of them runs out of patience meanwhile.
  const HostQueryBudget::Clock::time_point frozen = HostQueryBudget::Clock::now();
  budget.SetClock([frozen] { return frozen; });
  const net::IPEndPoint device({127, 0, 0, 9}, 4000);
  const struct {
    const char* name;
    uint32_t hello_word;  // 7 is the holder's.
    uint64_t hello_number;
    // A stranger's recording of an attempt that never got in, from the hop before, after it.
    bool recording_after;
  } kCases[] = {
      {"under another id", 8, 400'001, false},
      {"under the holder's own id", 7, 400'001, false},
      {"under another id, a recording of the hop before after it", 8, 600'001, true},
  };
  uint32_t host = 2 * kCap;
  size_t admitted = 0;
  for (const auto& c : kCases) {
    ++host;
    const uint64_t hello_id = IdOf(host, c.hello_word);
    relay_.Hold(test::relay_type::kQuery);
    Offer(test::ForgedFirstPacket(IdOf(host, 7), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    TeskQuicServer* const holder =
        OnDispatchLoop([&] { return endpoint_->GetQuicServer(IdOf(host, 7)); });
    ASSERT_NE(holder, nullptr) << c.name;
    if (c.hello_word == 7) {
      test::RunOn(holder->GetMessageLoop(),
                  [&] { HandHelloToHolder(holder, device, hello_id, c.hello_number); });
    } else {
      std::string hello = FirstPacket(hello_id, c.hello_number);
      OnDispatchLoop([&] {
        endpoint_->processSocketDataIn(0, address_, device, hello.data(),
                                       static_cast<int>(hello.size()));
      });
    }
    if (c.recording_after) OfferFrom(FirstPacket(IdOf(host, 9), 400'001), 1);
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_newcomer_count(); }),
              c.recording_after ? 2u : 1u)
        << c.name;
    // The answer waits on the holder's loop, where the holder's close comes behind it.
    auto stalls = StallConnectionThreads();
    const size_t in_flight = budget.in_flight();
    relay_.Release(test::relay_type::kQuery);
    ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == in_flight - 1; })) << c.name;
    test::RunOn(TeskRelayCtrl::GetCtrlThreadMain(), [] {});
    OnDispatchLoop([] {});
    relay_.Drop(test::relay_type::kQuery);
    GivenDraws draws;  // Each draw is 0, the first place: the holder's.
    OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
    const size_t evicted = OnDispatchLoop([&] { return endpoint_->evicted_count(); });
    FillTable();
    OnDispatchLoop([&] {
      EXPECT_EQ(endpoint_->evicted_count(), evicted + 1) << c.name;
      EXPECT_TRUE(endpoint_->IsEvicted(IdOf(host, 7))) << c.name;
      endpoint_->admissions().SetRandom(nullptr);
    });
    stalls.clear();
    TeskQuicServer* const taken = Admitted(hello_id);
    ASSERT_NE(taken, nullptr) << c.name;
    EXPECT_EQ(taken->remtoe_addr(), device) << c.name;
    if (c.hello_word != 7) {
      EXPECT_EQ(DescriptorOf(IdOf(host, 7)), 0) << c.name;
    }
    EXPECT_EQ(DescriptorOf(IdOf(host, 9)), 0) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
    // Its hello accepted, it holds no place in the table that the next case fills.
    endpoint_->OnEvtConnected(host, hello_id);
    ++admitted;
    // The table's strangers go, before the next case fills it again.
    OnDispatchLoop([&] {
      for (uint32_t stranger = 1; stranger <= kCap; ++stranger) {
        endpoint_->SendRemoveClientByHostIDReq(stranger, kQcRemovedByRelay, /*need_wait=*/false);
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return endpoint_->connection_count(); }) == admitted;
    })) << c.name;
  }
  budget.SetClock(HostQueryBudget::Clock::now);
}

// What waits beside a holder that a full table closes is kept only for an answer that admits the
// host. When the holder goes without one, because the relay has not answered yet or refuses the
// host, all of it goes with the holder, nothing opens in its place, and nobody asks again.
TEST_F(Endpoint, AHolderClosedToMakeRoomTakesWhatWaitedBesideItAlongUnlessItsAnswerAdmits) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling, twice.
  param_host_query_flight_limit.set(4 * kCap);
  param_host_query_rate.set(4 * kCap);
  Start(FRONT_GATEWAY_MODE);
  const AdmissionBook& book = endpoint_->admissions();
  const struct {
    const char* name;
    bool answered;  // Refusing the host, while the holder's close comes behind the answer.
  } kCases[] = {{"at an answer that refuses the host", true}, {"before the relay's answer", false}};
  uint32_t device = 2 * kCap;
  for (const auto& c : kCases) {
    ++device;
    if (c.answered) relay_.SetHost(device, {.state = TeskQuicServer::kHostInvalid});
    relay_.Hold(test::relay_type::kQuery);
    Offer(test::ForgedFirstPacket(IdOf(device, 7), 400'001));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, device)) << c.name;
    Offer(FirstPacket(IdOf(device, 8), 400'001));
    for (uint32_t i = 0; i < 2 * AdmissionBook::kMaxNewcomersOfHost; ++i) {
      Offer(FirstPacket(IdOf(device, 9 + i), 400'001));
    }
    EXPECT_EQ(book.waiting_newcomer_count(), AdmissionBook::kMaxNewcomersOfHost) << c.name;
    auto stalls = StallConnectionThreads();
    if (c.answered) {
      ReleaseTheAnswerToTheHolder();
      if (HasFatalFailure()) return;
    }
    relay_.Drop(test::relay_type::kQuery);
    GivenDraws draws;  // Each draw is 0, the first place: the holder's.
    OnDispatchLoop([&] { endpoint_->admissions().SetRandom(&draws); });
    FillTable();
    OnDispatchLoop([&] {
      EXPECT_TRUE(endpoint_->IsEvicted(IdOf(device, 7))) << c.name;
      endpoint_->admissions().SetRandom(nullptr);
    });
    stalls.clear();
    ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(device, 7)) == 0; })) << c.name;
    EXPECT_EQ(OnDispatchLoop([&] { return book.waiting_newcomer_count(); }), 0u) << c.name;
    EXPECT_EQ(OnDispatchLoop([&] { return book.kept_answer_count(); }), 0u) << c.name;
    for (uint32_t low = 8; low < 9 + 2 * AdmissionBook::kMaxNewcomersOfHost; ++low) {
      EXPECT_EQ(DescriptorOf(IdOf(device, low)), 0) << c.name << " " << low;
    }
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, device), 1u) << c.name;
    // The table's strangers go too, before the next case fills it again.
    relay_.Release(test::relay_type::kQuery);
    OnDispatchLoop([&] {
      for (uint32_t host = 1; host <= kCap; ++host) {
        endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/false);
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] {
      return OnDispatchLoop([&] { return endpoint_->connection_count(); }) == 0;
    })) << c.name;
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// A connection that has gone while it waited is no longer among those that a full table may close.
TEST_F(Endpoint, AFullTablePassesOverAConnectionThatWasRemovedWhileItWaited) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  // The bound on host queries would keep the table from filling.
  param_host_query_flight_limit.set(2 * kCap);
  param_host_query_rate.set(2 * kCap);
  constexpr uint32_t kGone = kCap + 2;
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  Offer(FirstPacket(IdOf(kGone)));
  endpoint_->SendRemoveClientByHostIDReq(kGone, kQcRemovedByRelay, /*need_wait=*/true);
  ASSERT_EQ(DescriptorOf(IdOf(kGone)), 0);
  auto stalls = StallConnectionThreads();
  FillTable();
  OnDispatchLoop([&] {
    OfferFrom(FirstPacket(IdOf(kCap + 1)), kCap + 1);
    EXPECT_EQ(endpoint_->unestablished_count(), kCap);
    EXPECT_EQ(endpoint_->evicted_count(), 1u);
    EXPECT_EQ(endpoint_->connection_count(), kCap + 1);
  });
  stalls.clear();
  EXPECT_NE(DescriptorOf(IdOf(kCap + 1)), 0);
}

// However many first packets one address sends, it holds its share of the table and no more: it
// closes nobody else's connection, and the relay hears of no more of them than that.
TEST_F(Endpoint, OneAddressHoldsItsShareOfTheTableAndClosesNobodyElses) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kShare = AdmissionBook::kAddressShare;
  constexpr uint32_t kFlood = 10 * kCap;
  // The bounds on host queries would hold the flood back before this bound.
  param_host_query_flight_limit.set(1 << 20);
  param_host_query_rate.set(1 << 20);
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  auto stalls = StallConnectionThreads();
  OfferFrom(FirstPacket(IdOf(kFlood + 1)), 1);
  // A table's worth a task, so that each task ends within the patience of a slow build.
  for (uint32_t first = 1; first <= kFlood; first += kCap) {
    OnDispatchLoop([&] {
      for (uint32_t host = first; host < first + kCap; ++host) {
        Offer(test::ForgedFirstPacket(IdOf(host), 1));
      }
    });
  }
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->unestablished_count(), kShare + 1);
    EXPECT_EQ(endpoint_->admissions().held_by(peer_.address().address()), kShare);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
  });
  // The other addresses are neighbours': the flood leaves them alone.
  OnDispatchLoop([&] { OfferFrom(FirstPacket(IdOf(kFlood + 2)), 2); });
  stalls.clear();
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kFlood + 2));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kShare + 2);
  EXPECT_NE(DescriptorOf(IdOf(kFlood + 2)), 0);
  EXPECT_NE(DescriptorOf(IdOf(kFlood + 1)), 0);
}

// One address's share of the table is as large as all the host queries that may be in flight, so
// the queries have shares of their own: while the relay keeps a flood's answers from one address,
// which takes half of those that may be in flight, a device from another is asked about at once,
// and gets in when the relay answers.
TEST_F(Endpoint, OneAddressLeavesTheHostQueriesOfOthersWhileTheRelayKeepsItsAnswers) {
  const size_t alone = static_cast<size_t>(param_host_query_flight_limit.get()) / 2;
  const size_t flood = 10 * AdmissionBook::kAddressShare;
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  // However slowly the test runs, the flood's queries must not run out of patience before the
  // device's is counted beside them.
  const HostQueryBudget::Clock::time_point frozen = HostQueryBudget::Clock::now();
  budget.SetClock([frozen] { return frozen; });
  relay_.Hold(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 0x10000; host < 0x10000 + flood; ++host) {
      OfferFrom(test::ForgedFirstPacket(IdOf(host), 1), 1);
    }
  });
  EXPECT_EQ(budget.in_flight(), alone);
  // Of the rest, the address's newest waits for its turn.
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);

  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kHost});
  device.Connect();
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  EXPECT_EQ(budget.in_flight(), alone + 1);
  relay_.Release(test::relay_type::kQuery);
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  // And the flood's newest has had its turn.
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, alone + 2));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), alone + 2);
  budget.SetClock(HostQueryBudget::Clock::now);
}

// Addresses one short of the table's worth flood it, each past its share by ten tables' worth in
// all: they hold their shares and no more, close nothing, and ask the relay nothing more, and a
// device from another address gets its connection beside them.
TEST_F(Endpoint, ManyAddressesAtTheirShareCloseNobodyAndLeaveRoomForAnother) {
  constexpr uint32_t kCap = TeskQuicSeverEndPoint::kMaxUnestablishedConnections;
  constexpr uint32_t kShare = AdmissionBook::kAddressShare;
  constexpr uint32_t kAddresses = kCap / kShare - 1;
  constexpr uint32_t kDevice = 0x7fff'0000;
  // The bounds on host queries would hold the flood back before this bound.
  param_host_query_flight_limit.set(1 << 20);
  param_host_query_rate.set(1 << 20);
  Start(FRONT_GATEWAY_MODE);
  relay_.Hold(test::relay_type::kQuery);
  auto stalls = StallConnectionThreads();
  // The addresses in turn, a table's worth a task, so that each task ends within the patience of a
  // slow build.
  uint32_t host = 1;
  for (int round = 0; round < 10; ++round) {
    OnDispatchLoop([&] {
      for (uint32_t i = 0; i < kCap; ++i, ++host) {
        OfferFrom(test::ForgedFirstPacket(IdOf(host), 1), 1 + host % kAddresses);
      }
    });
  }
  OnDispatchLoop([&] {
    EXPECT_EQ(endpoint_->unestablished_count(), kAddresses * kShare);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    OfferFrom(FirstPacket(IdOf(kDevice)), kAddresses + 1);
    EXPECT_EQ(endpoint_->evicted_count(), 0u);
    EXPECT_NE(endpoint_->GetQuicServer(IdOf(kDevice)), nullptr);
  });
  stalls.clear();
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kAddresses * kShare + 1));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kDevice), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kAddresses * kShare + 1);
  relay_.Release(test::relay_type::kQuery);
}

// The device's connection id is on the wire in every packet, so a stranger can be first with junk
// under it; the device's hello then reaches the connection that the junk opened, and waits there.
TEST_F(Endpoint, JunkUnderADevicesOwnConnectionIdLeavesItsHelloToBeTakenAtTheAnswer) {
  constexpr size_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  constexpr size_t kJunk = 10 * kBound;
  Start(FRONT_GATEWAY_MODE);
  const uint64_t id = IdOf(kHost, 12);
  const net::IPEndPoint gateway = address_;
  const AdmissionBook& book = endpoint_->admissions();
  test::UdpPeer device;
  const auto junk = [&](uint64_t number) {
    peer_.Send(gateway, test::ForgedFirstPacket(id, number, std::string(200, 'j')));
  };
  HoldHostAwaitingItsAnswer(test::ForgedFirstPacket(id, 400'001));
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < kJunk; ++i) junk(400'002 + i);
  device.Send(gateway, FirstPacket(id, 400'001));
  // All but the last few have given way.
  ASSERT_TRUE(test::WaitUntil([&] { return book.given_way_count() == kJunk + 1 - kBound; }))
      << book.given_way_count();
  EXPECT_EQ(book.waiting_newcomer_count(), kBound);

  relay_.Release(test::relay_type::kQuery);
  TeskQuicServer* const server = Admitted(id);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->remtoe_addr(), device.address());
  EXPECT_TRUE(test::WaitUntil([&] { return book.waiting_newcomer_count() == 0; }));

  // As much junk again changes nothing.
  for (size_t i = 0; i < kJunk; ++i) junk(400'002 + kJunk + i);
  Offer(test::ForgedFirstPacket(IdOf(kHost, 13), 400'001));
  EXPECT_EQ(Admitted(id), server);
  EXPECT_EQ(server->remtoe_addr(), device.address());
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Junk ahead of the device's hello or after it, from the device's own address and port or from
// another, under its own connection id or under other ids of its host, whether a stranger's packet
// or the hello itself holds the id: past the bound of what waits beside the holder, the device is
// in at its first hello after the answer at the latest, with its own address, and the relay is
// asked once.
TEST_F(Endpoint, JunkAroundADevicesHelloFromAnyAddressUnderAnyIdOfItsHostLeavesItInByItsNextHello) {
  constexpr size_t kBound = AdmissionBook::kMaxNewcomersOfHost;
  constexpr size_t kJunk = 10 * kBound;
  Start(FRONT_GATEWAY_MODE);
  const net::IPEndPoint gateway = address_;
  const AdmissionBook& book = endpoint_->admissions();
  const struct {
    const char* name;
    bool own_id;       // The device's hello and the junk come under the holder's id.
    bool from_device;  // The junk comes from the device's own address and port.
    size_t ahead;      // Junk between the holder and the hello.
    size_t after;      // Junk after the hello, which pushes it out when it is past the bound.
    bool device_holds = false;  // The device's hello is the first packet under its id.
  } kCases[] = {
      {"own id, from the device, ahead", true, true, kJunk, 0},
      {"own id, from another, after", true, false, 0, kJunk},
      {"other ids, from the device, ahead", false, true, kJunk, 0},
      {"other ids, from the device, after", false, true, 0, kJunk},
      {"own id, the device's hello holding, from another, after", true, false, 0, kJunk, true},
  };
  uint32_t host = 0x400;
  size_t given_way = 0;
  for (const auto& c : kCases) {
    ++host;
    test::UdpPeer device;
    const test::UdpPeer& stranger = c.from_device ? device : peer_;
    const uint64_t holder_id = IdOf(host, 1);
    const uint64_t hello_id = c.own_id ? holder_id : IdOf(host, 2);
    uint32_t junk_word = 100;
    const auto junk = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t id = c.own_id ? holder_id : IdOf(host, junk_word++);
        stranger.Send(gateway, test::ForgedFirstPacket(id, 400'002 + i % 28));
      }
    };
    relay_.Hold(test::relay_type::kQuery);
    if (c.device_holds) {
      device.Send(gateway, FirstPacket(holder_id, 400'001));
    } else {
      stranger.Send(gateway, test::ForgedFirstPacket(holder_id, 400'001));
    }
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host)) << c.name;
    junk(c.ahead);
    if (!c.device_holds) device.Send(gateway, FirstPacket(hello_id, 400'001));
    junk(c.after);
    given_way += c.ahead + (c.device_holds ? 0 : 1) + c.after - kBound;
    ASSERT_TRUE(test::WaitUntil([&] { return book.given_way_count() == given_way; }))
        << c.name << ": " << book.given_way_count();
    EXPECT_EQ(book.waiting_newcomer_count(), kBound) << c.name;

    relay_.Release(test::relay_type::kQuery);
    const bool pushed_out = !c.device_holds && c.after >= kBound;
    if (pushed_out) {
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(holder_id) == 0; })) << c.name;
      device.Send(gateway, FirstPacket(hello_id, 400'001));
    }
    TeskQuicServer* const server = Admitted(hello_id);
    ASSERT_NE(server, nullptr) << c.name;
    EXPECT_EQ(server->remtoe_addr(), device.address()) << c.name;
    EXPECT_TRUE(test::WaitUntil([&] { return book.waiting_newcomer_count() == 0; })) << c.name;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 1u) << c.name;
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Forged holders fail at the relay's answer. Past every bound that holds unjudged first packets,
// the stranger's packets neither hold the host nor ask the relay again once it has answered,
// whatever ids they come under, and the device is let in at its first hello without a query.
TEST_F(Endpoint, ForgedFirstPacketsPastEveryBoundLeaveTheDeviceToItsFirstHelloAfterTheAnswer) {
  constexpr uint32_t kPerHost = AdmissionBook::kMaxNewcomersOfHost;
  constexpr uint32_t kOthers = TeskQuicSeverEndPoint::kMaxWaitingNewcomers / kPerHost;
  constexpr uint32_t kDevice = kOthers + 1;
  constexpr uint32_t kWord = 12;
  Start(FRONT_GATEWAY_MODE);
  const AdmissionBook& book = endpoint_->admissions();
  // The device's own id holds it first; the other hosts' newcomers fill the bound of them all.
  const auto flood = [&] {
    OnDispatchLoop([&] {
      for (uint32_t host = 1; host <= kDevice; ++host) {
        OfferFrom(test::ForgedFirstPacket(IdOf(host, kWord), 400'001), host);
      }
      for (uint32_t host = 1; host <= kDevice; ++host) {
        const uint32_t count = host == kDevice ? 10 * kPerHost : kPerHost;
        for (uint32_t i = 1; i <= count; ++i) {
          Offer(test::ForgedFirstPacket(IdOf(host, kWord + i), 400'001 + i % 30));
        }
      }
    });
  };
  relay_.Hold(test::relay_type::kQuery);
  flood();
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kDevice));
  EXPECT_EQ(book.waiting_newcomer_count(), TeskQuicSeverEndPoint::kMaxWaitingNewcomers);

  relay_.Release(test::relay_type::kQuery);
  ASSERT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(OnDispatchLoop([&] { return book.kept_answer_count(); }), kDevice);
  EXPECT_EQ(book.waiting_newcomer_count(), 0u);

  // From now on nothing that the relay answers would reach a holder.
  relay_.Hold(test::relay_type::kQuery);
  flood();
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->connection_count(); }), 0u);
  EXPECT_EQ(book.waiting_newcomer_count(), 0u);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kDevice, .word = kWord});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery), kDevice);
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
  // Its own connection speaks for the device's host from now on.
  EXPECT_TRUE(test::WaitUntil(
      [&] { return OnDispatchLoop([&] { return book.kept_answer_count(); }) == kDevice - 1; }));
  relay_.Release(test::relay_type::kQuery);
}

// A kept answer spares the relay a query, and must decide as the query would have. Each case runs
// once with the answer kept and once with none kept, each with a host of its own.
TEST_F(Endpoint, AKeptAnswerDecidesAsAFreshQueryWould) {
  Start(FRONT_GATEWAY_MODE);
  TeskRelay* const relay = system_->L1QuicEngine()->Relay();
  const struct {
    const char* name;
    uint64_t number;
    std::optional<uint64_t> receive_hop_request;  // Sent through the gateway meanwhile.
    bool admitted;
    TeskQuicServer::HostState state = TeskQuicServer::kHostNormal;
    bool shut_down = false;  // The relay shuts the host down meanwhile, and then refuses it.
    // The device's connection opens, the relay comes to refuse the host, and the connection starts
    // again at a hop, so that its own query learns of the refusal.
    bool hop_restart = false;
  } kCases[] = {
      {"after a failed forged holder", 400'001, {}, true},
      {"a restart at a higher hop", 600'001, {}, true},
      {"a restart at a lower hop", 200'001, {}, false},
      {"after a receive-hop request", 600'001, 600'000, true},
      {"a replayed earlier first packet", 400'001, 600'000, false},
      // A deleted host gets a session, so that the answer to its hello can say why; no answer that
      // refuses a host is kept.
      {"a deleted host", 400'001, {}, true, TeskQuicServer::kHostDeleted},
      {"a host that is not valid", 400'001, {}, false, TeskQuicServer::kHostInvalid},
      {"after the relay shut the host down", 400'001, {}, false, TeskQuicServer::kHostNormal, true},
      {"after a hop restart", 600'001, {}, false, TeskQuicServer::kHostNormal, false, true},
  };
  uint32_t host = 0x300;
  for (const bool kept : {true, false}) {
    param_host_answer_hold_ms.set(kept ? 600'000 : 0);
    for (const auto& c : kCases) {
      ++host;
      relay_.SetHost(host, {.state = c.state, .receive_hop = 400'000});
      // The holder, a stranger's, fails at the answer.
      Offer(test::ForgedFirstPacket(IdOf(host, 1), 400'001));
      ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host));
      ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host, 1)) == 0; }));
      if (c.receive_hop_request) {
        relay->sendL1Msg(PACKET_GW_UPDATE_RECV_HOP_REQ, UpdateHopReq{host, *c.receive_hop_request});
        ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kReceiveHop, host));
      }
      if (c.shut_down) {
        endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
        relay_.SetHost(host, {.state = TeskQuicServer::kHostInvalid, .receive_hop = 400'000});
      }
      if (c.hop_restart) {
        Offer(FirstPacket(IdOf(host, 3), 400'001));
        ASSERT_NE(Admitted(IdOf(host, 3)), nullptr) << c.name;
        relay_.SetHost(host, {.state = TeskQuicServer::kHostInvalid, .receive_hop = 400'000});
        peer_.Send(address_, FirstPacket(IdOf(host, 3), 600'001));
        ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(host, 3)) == 0; })) << c.name;
      }
      Offer(FirstPacket(IdOf(host, 2), c.number));
      const bool settled = test::WaitUntil(
          [&] { return DescriptorOf(IdOf(host, 2)) == 0 || HasSession(IdOf(host, 2)); });
      ASSERT_TRUE(settled) << c.name;
      EXPECT_EQ(DescriptorOf(IdOf(host, 2)) != 0, c.admitted) << c.name << " kept: " << kept;
      const bool asked_again = !kept || c.receive_hop_request ||
                               c.state == TeskQuicServer::kHostInvalid || c.shut_down ||
                               c.hop_restart;
      // The restart asks, and so does the device's connection when no answer is kept.
      const size_t restart_queries = c.hop_restart ? (kept ? 1 : 2) : 0;
      EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host),
                (asked_again ? 2u : 1u) + restart_queries)
          << c.name << " kept: " << kept;
    }
    // Held for no time, an answer goes with the next one, keys and all.
    if (!kept) {
      EXPECT_LE(OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); }), 1u);
    }
  }
}

// Once a connection of the host has its hello accepted, that connection speaks for the host, and
// the relay's earlier answer goes, though nothing has changed the host at the relay.
TEST_F(Endpoint, AKeptAnswerGoesOnceAConnectionOfItsHostIsEstablished) {
  Start(FRONT_GATEWAY_MODE);
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); });
  };
  Offer(test::ForgedFirstPacket(IdOf(kHost, 1), 400'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 1)) == 0; }));
  Offer(FirstPacket(IdOf(kHost, 2), 400'001));
  ASSERT_NE(Admitted(IdOf(kHost, 2)), nullptr);
  EXPECT_EQ(kept(), 1u);

  endpoint_->OnEvtConnected(kHost, IdOf(kHost, 2));
  EXPECT_EQ(kept(), 0u);
  EXPECT_NE(DescriptorOf(IdOf(kHost, 2)), 0);
  for (const uint8_t change : {test::relay_type::kSendHop, test::relay_type::kReceiveHop,
                               test::relay_type::kAddKey, test::relay_type::kSetKey}) {
    EXPECT_EQ(relay_.Count(change, kHost), 0u) << int{change};
  }
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
}

// The answers kept are bounded: past the bound the oldest gives way, and its host is asked about
// afresh, its device admitted as before.
TEST_F(Endpoint, KeptAnswersAreBoundedAndTheOldestGivesWay) {
  constexpr uint32_t kMore = AdmissionBook::kMaxKeptAnswers + 10;
  // The bounds on host queries would hold the flood back before this bound.
  param_host_query_flight_limit.set(1 << 20);
  param_host_query_rate.set(1 << 20);
  param_stranger_datagram_limit.set(1 << 20);
  Start(FRONT_GATEWAY_MODE);
  const auto kept = [&] {
    return OnDispatchLoop([&] { return endpoint_->admissions().kept_answer_count(); });
  };
  Offer(test::ForgedFirstPacket(IdOf(kHost, 1), 400'001));
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost));
  ASSERT_TRUE(test::WaitUntil([&] { return kept() == 1; }));
  for (uint32_t host = 1; host <= kMore; ++host)
    OfferFrom(test::ForgedFirstPacket(IdOf(0x10000 + host, 1), 400'001), host);
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kMore + 1));
  ASSERT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(kept(), AdmissionBook::kMaxKeptAnswers);
  Offer(test::ForgedFirstPacket(IdOf(kHost, 2), 400'001));
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, kHost, 2));
  // The answer is kept again once the holder has failed at it.
  ASSERT_TRUE(test::WaitUntil([&] { return DescriptorOf(IdOf(kHost, 2)) == 0; }));
  Offer(FirstPacket(IdOf(kHost, 3), 400'001));
  EXPECT_NE(Admitted(IdOf(kHost, 3)), nullptr);
}

TEST_F(Endpoint, ForgedFirstPacketsOfKnownHostsEndSilentlyOnceTheRelayHasAnswered) {
  constexpr uint32_t kForged = 500;
  Start(FRONT_GATEWAY_MODE);
  for (uint32_t host = 1; host <= kForged; ++host) {
    OfferFrom(test::ForgedFirstPacket(IdOf(host, host), 1, std::string(200, 'x')), host);
  }
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = kForged + 1});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kForged));
  // Nobody waits for a hello that would have to open with keys that the sender lacks.
  EXPECT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 1; }))
      << g_total_quic_server_cnt;
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->unestablished_count(); }), 0u);
  EXPECT_FALSE(PeerHasMail());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

TEST_F(Endpoint, ForgedFirstPacketsLeaveNothingBehindWhileTheRelayIsSilent) {
  constexpr uint32_t kForged = 500;
  Start(FRONT_GATEWAY_MODE);
  relay_.Drop(test::relay_type::kQuery);
  OnDispatchLoop([&] {
    for (uint32_t host = 1; host <= kForged; ++host) OfferFrom(FirstPacket(IdOf(host, host)), host);
    EXPECT_EQ(endpoint_->connection_count(), kForged);
  });
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kQuery, kForged));
  // Each waits ten seconds for its answer.
  EXPECT_TRUE(test::WaitUntil([&] { return g_total_quic_server_cnt == 0; }));
  EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->accepted_id_count(); }), 0u);
  EXPECT_EQ(system_->L1QuicEngine()->Relay()->GetRelayEvtHandle()->binding_count(), 0u);

  relay_.Release(test::relay_type::kQuery);
  test::DeviceLoop loop;
  test::TestDevice device(loop, address_.port(), {.host = 1, .word = 1});
  device.Connect();
  EXPECT_TRUE(loop.RunUntil([&] { return device.connected(); }));
}

// Anyone can send first packets, and the host queries that they cost must not crowd out the data of
// the hosts already in. Those the bound has no room for are dropped before they are built.
TEST_F(Endpoint, AFloodOfFirstPacketsWaitsForNoMoreAnswersThanItsBoundWhileAHostsFramesFlow) {
  constexpr int kFlightLimit = 16;
  constexpr int kFlood = 10 * kFlightLimit;
  param_host_query_flight_limit.set(kFlightLimit);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  const std::unique_ptr<LiveDevice> live = ConnectRegisteredDevice(kHost);
  ASSERT_NE(live, nullptr);
  test::DeviceLoop& loop = live->loop;
  test::TestDevice& device = live->device;
  ASSERT_TRUE(test::WaitUntil([&] { return budget.in_flight() == 0; }));
  const size_t device_queries = relay_.Count(test::relay_type::kQuery);

  uint32_t forged = 0x10000;
  size_t frames = 0;
  size_t queries = device_queries;
  for (int round = 1; round <= 2; ++round) {
    relay_.Hold(test::relay_type::kQuery);
    for (int i = 0; i < kFlood; ++i) {
      OfferFrom(test::ForgedFirstPacket(IdOf(forged), 1), forged);
      ++forged;
      if (i % kFlightLimit != 0) continue;
      device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, "live"));
      ++frames;
      ASSERT_TRUE(loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= frames; }))
          << round << " " << i;
    }
    EXPECT_EQ(budget.in_flight(), size_t{kFlightLimit});
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->unestablished_count(); }),
              size_t{kFlightLimit});
    // Each of the others came from an address of its own, and waits its turn.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }),
              size_t{kFlood - kFlightLimit});
    // The answers show that the senders lack the keys, and free the room for those that wait.
    queries += kFlightLimit;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
    EXPECT_EQ(queries, device_queries + round * kFlood);
  }
  EXPECT_TRUE(device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// A relay that answers at once never lets the queries in flight reach their bound, so it is the
// rate alone that holds what strangers' first packets ask of it. Time moves only by hand.
TEST_F(Endpoint, AFloodOfFirstPacketsThatTheRelayAnswersAtOnceAsksNoMoreInAnIntervalThanTheRate) {
  constexpr int kRate = 8;
  constexpr int kFlood = 10 * kRate;
  param_host_query_rate.set(kRate);
  Start(FRONT_GATEWAY_MODE);
  HostQueryBudget& budget = Budget();
  const auto seconds = std::make_shared<std::atomic<int>>(0);
  const HostQueryBudget::Clock::time_point start = HostQueryBudget::Clock::now();
  budget.SetClock([seconds, start] { return start + std::chrono::seconds(seconds->load()); });

  uint32_t forged = 0x10000;
  for (int round = 1; round <= 2; ++round) {
    for (int i = 0; i < kFlood; ++i, ++forged) {
      OfferFrom(test::ForgedFirstPacket(IdOf(forged), 1), forged);
    }
    // The others wait, each from an address of its own, for the intervals to come.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }),
              size_t(round * (kFlood - kRate)));
    // Once every answer is in, no query is in flight, and the relay has seen the rate and no more.
    ASSERT_TRUE(test::WaitUntil([&] {
      return budget.in_flight() == 0 &&
             OnDispatchLoop([&] { return endpoint_->unestablished_count(); }) == 0;
    }));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery), size_t(round * kRate)) << round;
    seconds->fetch_add(1);
  }
  // Those that wait have their turns in the intervals to come, the rate in each and no more, and a
  // device that sends its hello in each interval has its own after them.
  const size_t waiting = 2 * (kFlood - kRate);
  size_t left = waiting + 1;  // The device's too.
  size_t intervals = 0;
  while (relay_.Count(test::relay_type::kQuery, kHost) == 0 && intervals <= waiting / kRate + 1) {
    const size_t expected = relay_.Count(test::relay_type::kQuery) + std::min<size_t>(kRate, left);
    left -= std::min<size_t>(kRate, left);
    Offer(FirstPacket(IdOf(kHost), ++intervals));
    ASSERT_TRUE(test::WaitUntil([&] {
      return relay_.Count(test::relay_type::kQuery) >= expected && budget.in_flight() == 0;
    })) << intervals;
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery), expected) << intervals;
    seconds->fetch_add(1);
  }
  EXPECT_EQ(intervals, waiting / kRate + 1);
  EXPECT_NE(Admitted(IdOf(kHost)), nullptr);
  EXPECT_EQ(relay_.Count(test::relay_type::kQuery, kHost), 1u);
  budget.SetClock(HostQueryBudget::Clock::now);
}

// Every datagram arrives at the one listening socket, and strangers' first packets can keep its
// thread as busy as they like. A connection that is in gets its datagrams on its own thread, so
// that its frames reach the relay past them, while the strangers hold no more than their share.
TEST_F(Endpoint, AConnectionsFramesReachTheRelayWhileAFloodOfFirstPacketsHoldsTheListeningThread) {
  constexpr int kShare = 32;
  // What the one address of the flood may have in flight: half the limit.
  constexpr int kFlightLimit = 8;
  constexpr int kFlood = 10 * kShare;
  const std::unique_ptr<LiveDevice> live = StartBesideStrangers(kShare, kFlightLimit);
  ASSERT_NE(live, nullptr);
  HostQueryBudget& budget = Budget();
  test::DeviceLoop& loop = live->loop;
  test::TestDevice& device = live->device;
  size_t frames = 1;
  size_t queries = relay_.Count(test::relay_type::kQuery);
  const uint64_t refused_before = StrangerShare::refused();

  const test::UdpPeer stranger;
  uint32_t forged = 0x10000;
  for (int round = 1; round <= 2; ++round) {
    relay_.Hold(test::relay_type::kQuery);
    test::LoopStall listening(endpoint_->getDispatchThread());
    for (int i = 0; i < kFlood; ++i) {
      stranger.Send(address_, test::ForgedFirstPacket(IdOf(forged++), 1));
      if (i % kShare != 0) continue;
      device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, "live"));
      ++frames;
      ASSERT_TRUE(loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= frames; }))
          << round << " " << i;
    }
    // Each forged packet has been read, and those past the share were dropped as they were.
    ASSERT_TRUE(test::WaitUntil([&] {
      return StrangerShare::held() + (StrangerShare::refused() - refused_before) ==
             size_t{kShare} + round * size_t{kFlood - kShare};
    }));
    EXPECT_EQ(StrangerShare::held(), size_t{kShare});

    // Once the thread is free, the share asks the relay no more than the address's part of the
    // flight limit.
    listening.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return StrangerShare::held() == 0; }));
    EXPECT_EQ(budget.in_flight(), size_t{kFlightLimit});
    // The address's newest waits its turn.
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->waiting_address_count(); }), 1u);
    queries += kFlightLimit;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// Counts the tasks that a loop runs for the gateway. The refresh of the loop's timers, which comes
// every 5 ms while any timer waits however many wait, is left out, as are the test's own tasks.
class GatewayTasks final : public base::MessageLoop::TaskObserver {
 public:
  explicit GatewayTasks(base::MessageLoop* loop) : loop_(loop) {
    test::RunOn(loop_, [this] { loop_->AddTaskObserver(this); });
  }
  GatewayTasks(const GatewayTasks&) = delete;
  GatewayTasks& operator=(const GatewayTasks&) = delete;
  ~GatewayTasks() override {
    test::RunOn(loop_, [this] { loop_->RemoveTaskObserver(this); });
  }

  void WillProcessTask(const base::PendingTask&) override {}
  void DidProcessTask(const base::PendingTask& task) override {
    const std::string_view file = task.posted_from.file_name();
    if (file.starts_with("tests/") || file.ends_with("tesk_quic_timer_queue.cc")) return;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  size_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  base::MessageLoop* const loop_;
  std::atomic<size_t> count_{0};
};

// Each connection runs on the thread of its descriptor, so a stranger's first packet may cost the
// thread of a host already in what the connection built for it costs there, but nothing more:
// nothing reaches a thread that holds none of the flood's connections, and each connection costs
// its thread the same few tasks, however the flood is sent.
TEST_F(Endpoint, AFloodOfFirstPacketsCostsNoThreadMoreThanTheConnectionsBuiltOnIt) {
  constexpr int kFlightLimit = 64;
  constexpr int kFlood = 10 * kFlightLimit;
  // What one address alone may have in flight: half, beyond which it is held to a sixteenth.
  constexpr size_t kOneAddress = kFlightLimit / 2;
  // Its descriptor's record, its verification, the relay's answer, the answer judged, its close,
  // and its removal: the descriptor's records at the proxy and at the port, and the object itself.
  constexpr size_t kTasksOfAConnection = 8;
  param_host_query_flight_limit.set(kFlightLimit);
  // What waits for room is let in after the answers, on threads that the flood's connections do not
  // tell; a turn costs what any connection costs.
  param_waiting_address_limit.set(0);
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/4);
  HostQueryBudget& budget = Budget();
  const std::vector<base::MessageLoop*> loops =
      net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool();

  const struct {
    const char* name;
    uint32_t addresses;
    bool one_host;  // Under ever new lower words; else a new host each.
    size_t connections;
  } kFloods[] = {
      {"new hosts from one address", 1, false, kOneAddress},
      {"new hosts from 16 addresses", 16, false, kFlightLimit},
      // The first holds the host; the others wait beside it, and the answer judges them.
      {"one host under new lower words", 1, true, 1},
      // The answer is kept, and judges each at once.
      {"the same host again", 1, true, 0},
  };
  constexpr uint32_t kOneHost = 0x20000;
  uint32_t host = 0x10000;
  uint32_t word = 0;
  size_t queries = 0;
  for (const auto& flood : kFloods) {
    std::vector<std::unique_ptr<GatewayTasks>> tasks;
    for (base::MessageLoop* loop : loops) tasks.push_back(std::make_unique<GatewayTasks>(loop));
    relay_.Hold(test::relay_type::kQuery);
    std::vector<uint64_t> ids;
    for (int i = 0; i < kFlood; ++i) {
      ids.push_back(flood.one_host ? IdOf(kOneHost, ++word) : IdOf(++host));
      OfferFrom(test::ForgedFirstPacket(ids.back(), 1), i % flood.addresses);
    }
    std::map<base::MessageLoop*, size_t> built;
    for (const uint64_t id : ids) {
      if (const int fd = DescriptorOf(id)) ++built[QuicThreadPoolGetMessageLoop(fd)];
    }
    size_t connections = 0;
    for (const auto& [loop, count] : built) connections += count;
    ASSERT_EQ(connections, flood.connections) << flood.name;
    queries += flood.connections;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;

    for (size_t i = 0; i < loops.size(); ++i) {
      if (loops[i] == endpoint_->getDispatchThread()) continue;
      EXPECT_LE(tasks[i]->count(), kTasksOfAConnection * built[loops[i]])
          << flood.name << ", " << loops[i]->thread_name() << " held " << built[loops[i]];
    }
  }
}

// Two more floods from a stranger's address while the listening socket's thread is held: junk under
// the live connection's own id between forged first packets, and short datagrams that are no first
// packets at all. Only datagrams of ids that no connection has bound take the strangers' share, and
// only first packets ask the relay; the connection keeps its frames, its place and its address.
TEST_F(Endpoint, AConnectionKeepsItsFramesAndItsAddressThroughJunkUnderItsIdAndShortDatagrams) {
  constexpr int kShare = 32;
  // What the one address of the flood may have in flight: half the limit.
  constexpr int kFlightLimit = 8;
  constexpr int kStrangers = 10 * kShare;
  const std::unique_ptr<LiveDevice> connected = StartBesideStrangers(kShare, kFlightLimit);
  ASSERT_NE(connected, nullptr);
  HostQueryBudget& budget = Budget();
  test::DeviceLoop& loop = connected->loop;
  test::TestDevice& device = connected->device;
  size_t frames = 1;
  const uint64_t live = device.connection_id();
  TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(live); });
  const net::IPEndPoint device_address = server->remtoe_addr();

  uint32_t forged = 0x10000;
  const std::string junk = test::ForgedFirstPacket(live, 900, std::string(200, 'j'));
  const struct {
    const char* flood;
    bool junk_between;  // Under the live id, after each stranger's datagram.
    bool first_packets;
  } kFloods[] = {
      {"junk under the live id between forged first packets", true, true},
      {"short datagrams that are no first packets", false, false},
  };
  const test::UdpPeer stranger;
  for (const auto& c : kFloods) {
    size_t queries = relay_.Count(test::relay_type::kQuery);
    const uint64_t refused_before = StrangerShare::refused();
    relay_.Hold(test::relay_type::kQuery);
    test::LoopStall listening(endpoint_->getDispatchThread());
    for (int i = 0; i < kStrangers; ++i) {
      const uint64_t id = IdOf(forged++);
      // The version flag clear, and eleven bytes: the least that the receive loop reads.
      stranger.Send(address_, c.first_packets ? test::ForgedFirstPacket(id, 1)
                                              : std::string(1, '\x0C') + test::LittleEndian(id, 8) +
                                                    std::string(2, 'j'));
      if (c.junk_between) stranger.Send(address_, junk);
      if (i % kShare != 0) continue;
      device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, "live"));
      ++frames;
      ASSERT_TRUE(loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= frames; }))
          << c.flood << " " << i;
    }
    ASSERT_TRUE(test::WaitUntil([&] {
      return StrangerShare::held() + (StrangerShare::refused() - refused_before) ==
             size_t{kStrangers};
    })) << c.flood;
    EXPECT_EQ(StrangerShare::held(), size_t{kShare}) << c.flood;

    listening.Release();
    ASSERT_TRUE(test::WaitUntil([&] { return StrangerShare::held() == 0; })) << c.flood;
    const size_t asked = c.first_packets ? kFlightLimit : 0;
    EXPECT_EQ(budget.in_flight(), asked) << c.flood;
    queries += asked;
    AnswerTheFlood(budget, queries);
    if (HasFatalFailure()) return;
    EXPECT_EQ(OnDispatchLoop([&] { return endpoint_->GetQuicServer(live); }), server) << c.flood;
    EXPECT_EQ(server->remtoe_addr(), device_address) << c.flood;
  }
  device.SendFrame(test::stream_id::kStreamUp, test::LayerTwoPacket(0x206, kHost, "after"));
  ++frames;
  EXPECT_TRUE(loop.RunUntil([&] { return relay_.Count(test::relay_type::kStream) >= frames; }));
  EXPECT_TRUE(device.connected());
  EXPECT_EQ(relay_.Count(test::relay_type::kUnregister), 0u);
}

// The relay may come back long after a connection has given up on it.
TEST_F(Endpoint, AHostQueryWhoseConnectionHasGoneIsNotSentWhenTheRelayComesBack) {
  Start(FRONT_GATEWAY_MODE);
  const TeskRelayCtrl* const ctrl = system_->L1QuicEngine()->Relay()->GetRelayCtrl();
  uint32_t host = kHost;
  // The gateway notices an orderly end at once and waits for the relay; a reset at the next write.
  for (const auto ending :
       {test::ScriptedRelay::Ending::kOrderly, test::ScriptedRelay::Ending::kReset}) {
    relay_.Die(ending);
    ASSERT_TRUE(test::WaitUntil([&] { return ctrl->GetFd() == 0; }));
    Offer(FirstPacket(IdOf(host)));
    endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
    relay_.ComeBack();
    Offer(FirstPacket(IdOf(host + 1)));
    ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kQuery, host + 1));
    EXPECT_EQ(relay_.Count(test::relay_type::kQuery, host), 0u) << host;
    host += 2;
  }
}

// A junk datagram under a host's connection id, or a hop, changes what the session reported last.
TEST_F(Endpoint, AReconnectedRelayLinkKeepsAnAuthenticatedHostWhateverItsLastDatagram) {
  Start(FRONT_GATEWAY_MODE);
  const std::unique_ptr<LiveDevice> live = ConnectRegisteredDevice(kHost);
  ASSERT_NE(live, nullptr);
  const uint64_t id = live->device.connection_id();
  TeskQuicServer* const server = OnDispatchLoop([&] { return endpoint_->GetQuicServer(id); });
  test::RunOn(server->GetMessageLoop(), [&] { server->OnPacketHopReceived(600'001, 400'010); });

  relay_.Die();
  relay_.ComeBack();
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, 2));
  EXPECT_NE(DescriptorOf(id), 0);
}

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

TEST_F(Endpoint, ReportsItsUsersAndARoundTripTimeForEachConnection) {
  Start(FRONT_GATEWAY_MODE);
  const test::LogCapture log;
  const auto report = [&] {
    endpoint_->DoReport(kTotalOnlineUser);
    endpoint_->DoReport(kRttStatistic);
    test::Flush(endpoint_->getDispatchThread());
  };
  report();
  EXPECT_EQ(log.Count("User count statistic: active=0 total=0"), 1);
  EXPECT_EQ(log.Count("RTT statistic"), 0);

  Connect(kHost);
  Offer(FirstPacket(IdOf(1)));
  Offer(FirstPacket(IdOf(2)));
  report();
  EXPECT_EQ(log.Count("User count statistic: active=3 total=1"), 1);
  EXPECT_EQ(log.Count("RTT statistic"), 3);
  EXPECT_EQ(log.Count("RTT statistic: host_id: 0x105 "), 1);
}

TEST_F(Endpoint, CountsTheHellosOfEveryThreadWithoutALockAndReportsTheTotals) {
  constexpr uint32_t kDevices = 12;
  Start(FRONT_GATEWAY_MODE, /*general_threads=*/4);
  test::DeviceLoop loop;
  std::list<test::TestDevice> devices;
  for (uint32_t host = 0x201; host < 0x201 + kDevices; ++host) {
    devices.emplace_back(loop, address_.port(), test::DeviceOptions{.host = host});
    devices.back().Connect();
  }
  ASSERT_TRUE(loop.RunUntil([&] {
    return std::ranges::all_of(devices, [](const test::TestDevice& d) { return d.connected(); });
  }));
  const std::set<base::MessageLoop*> threads = OnDispatchLoop([&] {
    std::set<base::MessageLoop*> loops;
    for (const auto& d : devices)
      loops.insert(endpoint_->GetMessageLoopByConnectionId(d.connection_id()));
    return loops;
  });
  EXPECT_GT(threads.size(), 1u);

  endpoint_->DoReport(kServerEndpointCounterStatistic);
  test::Flush(endpoint_->getDispatchThread());
  const auto counter = [](CounterIndex index) {
    uint64_t value = 0;
    get_counter(index, &value, sizeof(value));
    return value;
  };
  EXPECT_EQ(counter(ConnectCHLONum), kDevices);
  EXPECT_EQ(counter(ConnectSHLONum), kDevices);
  EXPECT_EQ(counter(InvalidHostIdDataPacketNum), 0u);
  EXPECT_EQ(counter(FgwConnectionTimeoutNum), 0u);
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

TEST_F(Endpoint, AGatewaysWriterReportsItsSendHopToTheRelay) {
  Start(FRONT_GATEWAY_MODE);
  Connect(kHost);
  OnDispatchLoop([&] {
    test::SimulatedLink helper;
    const net::TeskPacketWriterFactory factory(system_->L1QuicEngine(), address_, peer_.address());
    net::QuicConnection connection(IdOf(kHost), peer_.address(), &helper, factory, true,
                                   net::IS_SERVER, false, net::QuicSupportedVersions());
    net::TeskQuicPacketWriter* const writer = net::TeskQuicPacketWriter::Of(&connection);
    EXPECT_EQ(writer->GetMaxPacketSize(peer_.address()), 1352u);
    writer->SetTagHostId(kHost);
    writer->SetNextSendHop(400'000);
    // A hop moved one packet early would be reported again at 500,000.
    for (const uint64_t number : {300'000, 300'001, 300'002, 500'000, 900'001}) {
      writer->HandlePacketSendHopUpdate(number);
    }
  });
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kSendHop, kHost, 2));
  std::vector<uint64_t> hops;
  for (const test::RelayMessage& report : relay_.Received(test::relay_type::kSendHop)) {
    hops.push_back(report.hop());
  }
  EXPECT_THAT(hops, testing::ElementsAre(600'000u, 1'200'000u));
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

TEST_F(Endpoint, ABackGatewaysHostGoesOffLineWithItsLastLinkIfItWasRegistered) {
  constexpr uint32_t kSlave = 0x1000'0000 | kHost, kForged = 0x106, kLast = 0x107;
  Start(BACK_GATEWAY_MODE);
  Connect(kHost);
  endpoint_->SendAddMultiHost(IdOf(kHost), {kHost, 1, {kDirectionDUL, kDirectionDL}});
  Offer(FirstPacket(IdOf(kSlave, 7)));
  Offer(FirstPacket(IdOf(kForged)));
  Connect(kLast);
  OnDispatchLoop([&] {
    for (const uint32_t host : {kHost, kLast}) {
      system_->L1QuicEngine()->Relay()->sendL1Msg(L1Socket::PACKET_GW_HOST_REGISTER_REQ, host);
    }
  });
  for (const uint32_t host : {kForged, kHost, kLast, kSlave}) {
    endpoint_->SendRemoveClientByHostIDReq(host, kQcRemovedByRelay, /*need_wait=*/true);
  }
  ASSERT_TRUE(relay_.WaitFor(test::relay_type::kUnregister, 2));
  const auto gone = relay_.Received(test::relay_type::kUnregister);
  EXPECT_EQ(gone[0].host(), kLast);
  EXPECT_EQ(gone[1].host(), kHost);
}

TEST_F(Endpoint, AMasterHearsOnItsControlStreamThatALinkIsNotInItsPlan) {
  Start(BACK_GATEWAY_MODE);
  test::DeviceLoop loop;
  // Behind the back gateway a connection id carries the host id in network order.
  test::TestDevice master(loop, address_.port(),
                          {.host = __builtin_bswap32(kHost),
                           .hello = {{test::hello_option::kHostId, std::to_string(kHost)}}});
  master.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return master.connected(); }));
  std::string& control = master.Received(test::stream_id::kControl);

  // Length, target 0, source 0x105, type 66, then the plan: master 0x105, one downlink slave.
  master.Write(test::stream_id::kControl,
               test::FromHex("1900 00000000 05010000 42 05010000 01000000 01020000 00000000"));
  ASSERT_TRUE(loop.RunUntil([&] { return control.size() >= 19; }));
  EXPECT_EQ(test::ToHex(control),
            "110000000000050100004305010000"
            "00000000");
  control.clear();

  Offer(FirstPacket(IdOf(0x3000'0000 | kHost)));
  ASSERT_TRUE(loop.RunUntil([&] { return control.size() >= 19; }));
  EXPECT_EQ(test::ToHex(control),
            "110000000000050100004305010000"
            "1c270000");
}

TEST_F(Endpoint, AMasterThatComesBackRegistersWhenItFindsAllItsSlaves) {
  constexpr uint32_t kUplinks[] = {0x1000'0000 | kHost, 0x2000'0000 | kHost};
  constexpr int kHasSlaves = 5;
  Start(BACK_GATEWAY_MODE);
  test::DeviceLoop loop;
  std::list<test::TestDevice> links;
  const auto connect = [&](uint32_t host) -> test::TestDevice& {
    test::TestDevice& link = links.emplace_back(
        loop, address_.port(),
        test::DeviceOptions{
            .host = __builtin_bswap32(host),
            .hello = {{test::hello_option::kHostId, std::to_string(host)}, {kHasSlaves, "1"}}});
    link.Connect();
    EXPECT_TRUE(loop.RunUntil([&] { return link.connected(); })) << host;
    return link;
  };
  test::TestDevice& master = connect(kHost);
  // The plan: master 0x105 with two uplink slaves.
  master.Write(test::stream_id::kControl,
               test::FromHex("1900 00000000 05010000 42 05010000 02000000 01030300 00000000"));
  ASSERT_TRUE(
      loop.RunUntil([&] { return master.Received(test::stream_id::kControl).size() >= 19; }));
  for (const uint32_t uplink : kUplinks) connect(uplink);
  ASSERT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost));

  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  master.Connect();
  ASSERT_TRUE(loop.RunUntil([&] { return master.connected(); }));
  EXPECT_TRUE(relay_.WaitForHost(test::relay_type::kRegister, kHost, 2));
}

TEST_F(Endpoint, SlaveLinksFollowTheirOwnMastersPlan) {
  constexpr uint32_t kDownlink = 0x1000'0000 | kHost, kUplink = 0x2000'0000 | kHost;
  constexpr uint32_t kStranger = 0x106;
  const CLIENT_L1_ADD_MULTI_HOST_REQ plan{kHost, 2, {kDirectionDUL, kDirectionDL, kDirectionUL}};
  const auto opens = [&](uint32_t link) {
    Offer(FirstPacket(IdOf(link)));
    return DescriptorOf(IdOf(link));
  };
  Start(BACK_GATEWAY_MODE);
  EXPECT_EQ(opens(kDownlink), 0) << "no master";

  Connect(kHost);
  Connect(kStranger);
  endpoint_->SendAddMultiHost(IdOf(kStranger), plan);
  endpoint_->SendAddMultiHost(IdOf(kHost), {kHost, 8, {kDirectionDUL, kDirectionDL}});
  EXPECT_EQ(opens(kDownlink), 0) << "no valid plan";

  endpoint_->SendAddMultiHost(IdOf(kHost), plan);
  EXPECT_EQ(opens(kDownlink) >> 29, 1);
  EXPECT_EQ(opens(0x3000'0000 | kHost), 0) << "not in the plan";

  // The master's next connection gets the plan back.
  endpoint_->SendRemoveClientByHostIDReq(kHost, kQcRemovedByRelay, /*need_wait=*/true);
  Connect(kHost);
  EXPECT_EQ(opens(kUplink) >> 29, 2);
}

}  // namespace
