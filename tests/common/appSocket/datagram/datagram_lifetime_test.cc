#include <algorithm>
#include <atomic>
#include <latch>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/TeskQuicSubSytem/session/tesk_quic_data_stream.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "datagram_test.h"
#include "support/setting.h"

namespace test {
namespace {

class DatagramAdmission : public DatagramTest {
 protected:
  // Each claim opens a datagram stream to `socket`, bound at `destination` of `server`: a taken
  // one is read and answered, a refused one closed and counted, with no record left.
  void ExpectClaims(std::span<const Claim> claims, SocketHost& server, int socket,
                    const SocketAddress& destination) {
    uint32_t stream_id = kFirstDeviceStream;
    uint64_t refused = 0;
    for (const Claim& claim : claims) {
      SCOPED_TRACE(claim.source_host);
      const SocketAddress source(claim.source_host, 4000);
      const AppSocketConnectInfo record =
          ClaimRecord(claim, net::kDatagramProtocol, stream_id, destination);
      claim.link->device().Intercept(stream_id);
      claim.link->device().WriteRecord(record);
      claim.link->device().Write(stream_id, Framed("claim"));
      if (claim.taken) {
        EXPECT_EQ(ReceiveFrom(socket), (Datagram{"claim", source.text()}));
        EXPECT_EQ(SendTo(socket, "reply", source), 5);
        EXPECT_EQ(claim.link->device().Read(stream_id, 13), Framed("reply"));
      } else {
        EXPECT_TRUE(WaitForClose(claim.link->device(), stream_id));
        EXPECT_FALSE(IsReadable(socket));
        EXPECT_EQ(server.manager().refused_claims(), ++refused);
        EXPECT_FALSE(
            server.manager().GetSocketConnectionCtrlInfor(record.connection_id, stream_id));
      }
      stream_id += 2;
    }
  }
};
using DatagramStreamEnd = DatagramModeTest;

INSTANTIATE_TEST_SUITE_P(, DatagramStreamEnd, testing::Bool(), DatagramModeTest::Name);

TEST_F(DatagramAdmission, OnlyItsOwnConnectionReplacesAnOpenRemote) {
  const SocketAddress remote(kDeviceId, 4000);
  const auto claim_from_other_link = [&](uint32_t stream_id) {
    AppSocketConnectInfo record = Record(net::kDatagramProtocol, stream_id);
    record.connection_id = other_link_.connection_id();
    other_link_.device().Intercept(stream_id);
    other_link_.device().WriteRecord(record);
    other_link_.device().Write(stream_id, Framed("claim"));
  };
  Announce(257, 4000, Framed("first"));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "first");
  const size_t free_with_one_remote = FreeDescriptors();

  claim_from_other_link(257);
  EXPECT_TRUE(WaitForClose(other_link_.device(), 257));
  EXPECT_FALSE(IsReadable(socket_));
  EXPECT_EQ(SocketOf(socket_)->GetQuicConnectionId(), kConnectionId);
  EXPECT_FALSE(server_.manager().GetSocketConnectionCtrlInfor(other_link_.connection_id(), 257));
  EXPECT_EQ(SendTo(socket_, "one", remote), 3);
  EXPECT_EQ(link_.device().Read(257, 11), Framed("one"));

  Announce(259, 4000, Framed("second"));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "second");
  EXPECT_TRUE(WaitForClose(link_.device(), 257));
  EXPECT_EQ(SendTo(socket_, "two", remote), 3);
  EXPECT_EQ(link_.device().Read(259, 11), Framed("two"));

  // Nor does it take over a remote that has closed.
  link_.device().CloseStream(259);
  ASSERT_TRUE(WaitForClose(link_.server(), 259));
  claim_from_other_link(259);
  EXPECT_TRUE(WaitForClose(other_link_.device(), 259));
  EXPECT_FALSE(IsReadable(socket_));
  EXPECT_EQ(SendTo(socket_, "three", remote), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(FreeDescriptors(), free_with_one_remote + 1);
}

// A send to an endpoint that has no stream goes through the connection of its host, so only that
// connection may open a stream in its name.
TEST_F(DatagramAdmission, AStreamMayOnlyNameAnEndpointOfItsOwnConnectionsHost) {
  const Claim kClaims[] = {{&other_link_, kDeviceId, false},
                           {&link_, kOtherId, false},
                           {&other_link_, kOtherId, true},
                           {&link_, kDeviceId, true}};
  ExpectClaims(kClaims, server_, socket_, {kServerId, kPort});
  EXPECT_EQ(pool().fd_count(), 2u);
}

// An app server has no host table, and no route of its own to a remote without a stream. There a
// stream may only name an endpoint of the host whose id its connection carries, the host to which
// the gateways take what is sent on that connection.
TEST_F(DatagramAdmission, WithoutAHostTableAStreamMayOnlyNameItsConnectionsHost) {
  constexpr uint32_t kBareServerId = kServerId + 1;
  SocketHost& server = SocketHost::Start(kBareServerId, APP_CLIENT_MODE);
  SocketLink& first = SocketLink::Start(device_, server, {.host_tables = false});
  SocketLink& second = SocketLink::Start(
      other_, server, {.device_thread = 2, .server_thread = 3, .host_tables = false});
  const Claim kClaims[] = {{&second, kDeviceId, false},
                           {&first, kOtherId, false},
                           {&first, kBareServerId, false},
                           {&second, kOtherId, true},
                           {&first, kDeviceId, true}};
  ExpectClaims(kClaims, server, Bound(server, kPort), {kBareServerId, kPort});
}

// A device sends by its host table, so a stream from its app server may name the app server's
// endpoint only: not the device's own, although its connection carries the device's host id.
TEST_F(DatagramAdmission, ADeviceTakesOnlyStreamsThatNameItsAppServer) {
  const int socket = Bound(other_, 4000);
  LinkEnd& server_end = other_link_.server();
  const struct {
    uint32_t source_host;
    bool admitted;
  } kClaims[] = {{kOtherId, false}, {kDeviceId, false}, {kServerId, true}};
  uint32_t stream_id = kFirstServerStream;
  uint64_t refused = 0;
  for (const auto& claim : kClaims) {
    SCOPED_TRACE(claim.source_host);
    const SocketAddress source(claim.source_host, kPort);
    const AppSocketConnectInfo record{.protocol = net::kDatagramProtocol,
                                      .connection_id = other_link_.connection_id(),
                                      .stream_id = stream_id,
                                      .source = source.endpoint(),
                                      .destination = SocketAddress(kOtherId, 4000).endpoint(),
                                      .proxy = {}};
    server_end.Intercept(stream_id);
    server_end.WriteRecord(record);
    server_end.Write(stream_id, Framed("claim"));
    if (claim.admitted) {
      EXPECT_EQ(ReceiveFrom(socket), (Datagram{"claim", source.text()}));
      EXPECT_EQ(SendTo(socket, "reply", source), 5);
      EXPECT_EQ(server_end.Read(stream_id, 13), Framed("reply"));
    } else {
      EXPECT_TRUE(WaitForClose(server_end, stream_id));
      EXPECT_FALSE(IsReadable(socket));
      EXPECT_EQ(other_.manager().refused_claims(), ++refused);
    }
    stream_id += 2;
  }
}

TEST_F(DatagramAdmission, TellsStreamsWithTheSameSumOfIdsApart) {
  SocketHost& third = SocketHost::Start(0x0A000003, UE_CLIENT_MODE);
  SocketLink& neighbour = SocketLink::Start(third, server_, {.connection_id = kConnectionId + 2});
  Announce(259, 4000, Framed("a"));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "a");
  const int fd = Bound(third);
  ASSERT_EQ(SendTo(fd, "b", server_address_), 1);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "b");

  link_.device().CloseStream(259);
  ASSERT_TRUE(WaitForClose(link_.server(), 259));
  EXPECT_TRUE(neighbour.server().IsStreamOpen(257));
  ASSERT_EQ(SendTo(fd, "c", server_address_), 1);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "c");
}

TEST_P(DatagramStreamEnd, ABadFrameCostsOnlyItsOwnStream) {
  const std::string bad_headers[] = {
      std::string("\x0D\x00\xEF\xBE\x01\0\0\0", 8),  // The check word.
      std::string("\x04\x00\xCD\xAB\x01\0\0\0", 8),  // Shorter than a header.
      std::string("\x00\x80\xCD\xAB\x01\0\0\0", 8),  // A negative length.
  };
  const size_t free_before = FreeDescriptors();
  uint32_t stream_id = kFirstDeviceStream;
  for (const std::string& header : bad_headers) {
    Announce(stream_id, stream_id, Framed("good") + header + Framed("lost"));
    EXPECT_EQ(ReceiveFrom(socket_).bytes, "good");
    EXPECT_TRUE(WaitForClose(link_.device(), stream_id));
    stream_id += 2;
  }
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
  // More than the connection's window, which the unread bytes must not have kept.
  ASSERT_EQ(SendTo(Bound(device_), Pattern(30'000), server_address_), 30'000);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, Pattern(30'000));
}

TEST_P(DatagramStreamEnd, OneRemotesCloseLeavesTheOthersAndItsLastDatagrams) {
  const ClosedRemotes closed(socket_);
  const int staying = Bound(other_, 5000);
  ASSERT_EQ(SendTo(staying, "hi", server_address_), 2);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "hi");

  // The close arrives in the same task as the data, ahead of any fetch.
  link_.server().HoldInput();
  Announce(257, 4000, Framed("one") + Framed("two"));
  link_.device().Run([&] { link_.device().session().CloseStream(257); });
  Flush(link_.server().loop());
  link_.server().ReleaseInput();
  ASSERT_TRUE(closed.WaitForOne());
  EXPECT_EQ(closed.get(), std::vector<std::string>{"10.0.0.1:4000"});
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "one");
  EXPECT_EQ(closed.get().size(), 1u);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "two");
  EXPECT_EQ(closed.get().size(), 2u);

  EXPECT_EQ(SendTo(socket_, "x", {kDeviceId, 4000}), -1);
  EXPECT_EQ(errno, 101);
  EXPECT_EQ(link_.server().OpenApplicationStreams(), 0u);
  EXPECT_EQ(SendTo(socket_, "y", {kOtherId, 5000}), 1);
  EXPECT_EQ(ReceiveFrom(staying).bytes, "y");
}

// What the stream still holds when the peer closes is delivered, past the ring and the cap.
TEST_P(DatagramStreamEnd, APeerThatClosesOnAFullRingLosesNoDatagram) {
  const struct {
    int count;
    size_t size;
    int users;  // Receive users besides the remote, which lower the cap.
  } kCases[] = {{1'100, 1, 0}, {3, 5'000, 8'191}};
  uint32_t stream_id = kFirstDeviceStream;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    for (int i = 0; i < c.users; ++i) pool().NotifyAddSocketFd();
    const ClosedRemotes closed(socket_);
    std::vector<std::string> sent;
    std::string frames;
    for (int i = 0; i < c.count; ++i) {
      sent.push_back(Pattern(c.size + i).substr(i));
      frames += Framed(sent.back());
    }
    Announce(stream_id, 4000, frames);
    LinkEnd& end = link_.server();
    ASSERT_TRUE(WaitUntil([&] {
      return end.Run([&] { return end.driver()->GetAvailableDataCount(stream_id) > 0; }) &&
             IsReadable(socket_);
    }));
    link_.device().CloseStream(stream_id);
    ASSERT_TRUE(closed.WaitForOne());

    for (const std::string& datagram : sent) {
      ASSERT_EQ(ReceiveFrom(socket_), (Datagram{datagram, "10.0.0.1:4000"}));
    }
    EXPECT_EQ(ReceiveFrom(socket_, MSG_DONTWAIT).bytes, "");
    EXPECT_EQ(pool().total_recv_consumed_buffer(), 0u);
    for (int i = 0; i < c.users; ++i) pool().NotifyDeleteSocketFd();
    stream_id += 2;
  }
}

// A device that opens a socket for each exchange shows up as a new remote each time.
TEST_P(DatagramStreamEnd, ClosedRemotesCostNothingOnceReadAndOnlyTheNewestAreKept) {
  constexpr int kLimit = 4;
  constexpr int kExchanges = 12;
  const Setting kept(param_closed_remote_limit, kLimit);
  const auto socket = std::static_pointer_cast<LumoDatagramSocket>(SocketOf(socket_));
  const uint32_t users_at_start = pool().fd_count();
  const uint32_t cap_at_start = pool().max_recv_buffer_per_fd();
  const auto remote = [](int exchange) { return SocketAddress(kDeviceId, 4000 + exchange); };
  uint32_t stream_id = kFirstDeviceStream;
  for (int exchange = 0; exchange < kExchanges; ++exchange, stream_id += 2) {
    Announce(stream_id, remote(exchange).endpoint().port(), Framed("ask"));
    ASSERT_EQ(ReceiveFrom(socket_), (Datagram{"ask", remote(exchange).text()}));
    ASSERT_EQ(SendTo(socket_, "answer", remote(exchange)), 6);
    link_.device().CloseStream(stream_id);
    ASSERT_TRUE(WaitUntil([&] { return pool().fd_count() == users_at_start; })) << exchange;
    EXPECT_LE(socket->kept_closed_remotes(), size_t{kLimit});
  }
  EXPECT_EQ(pool().max_recv_buffer_per_fd(), cap_at_start);
  EXPECT_EQ(link_.server().OpenApplicationStreams(), 0u);

  // One that closes with datagrams unread counts until they have been taken.
  Announce(stream_id, 5000, Framed("one") + Framed("two"));
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));
  link_.device().CloseStream(stream_id);
  ASSERT_TRUE(WaitForClose(link_.server(), stream_id));
  EXPECT_EQ(pool().fd_count(), users_at_start + 1);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "one");
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "two");
  EXPECT_EQ(pool().fd_count(), users_at_start);
  EXPECT_EQ(socket->kept_closed_remotes(), size_t{kLimit});

  // The newest still answer that they are gone; the oldest are as if never seen.
  for (int exchange = kExchanges - kLimit + 1; exchange < kExchanges; ++exchange) {
    EXPECT_EQ(SendTo(socket_, "late", remote(exchange)), -1);
    EXPECT_EQ(errno, ENETUNREACH);
  }
  EXPECT_EQ(SendTo(socket_, "late", {kDeviceId, 5000}), -1);
  const int fresh = Bound(device_, 4000);
  EXPECT_EQ(SendTo(socket_, "again", remote(0)), 5);
  EXPECT_EQ(ReceiveFrom(fresh), (Datagram{"again", server_address_.text()}));
  ASSERT_EQ(SendTo(fresh, Pattern(2'000), server_address_), 2'000);
  EXPECT_EQ(ReceiveFrom(socket_), (Datagram{Pattern(2'000), remote(0).text()}));
}

TEST_P(DatagramStreamEnd, AResetWakesABlockedSenderAndForgetsTheRemote) {
  const ClosedRemotes closed(socket_);
  const SocketAddress remote(kDeviceId, 4000);
  const size_t free_before = FreeDescriptors();
  Announce(257, 4000, Framed("unread"));
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));
  std::jthread sender([&] {
    while (SendTo(socket_, Pattern(30'000), remote) > 0) {
    }
    EXPECT_EQ(errno, ENETUNREACH);
  });
  ASSERT_TRUE(WaitUntil([&] { return !IsWritable(socket_); }));

  link_.Disconnect();
  sender.join();
  EXPECT_EQ(closed.get(), std::vector<std::string>{remote.text()});
  EXPECT_FALSE(IsReadable(socket_));
  EXPECT_EQ(FreeDescriptors(), free_before);
  EXPECT_TRUE(WaitForFetched(0));

  link_.Reconnect();
  const int fd = Bound(device_, 4000);
  EXPECT_EQ(SendTo(socket_, "again", remote), 5);
  EXPECT_EQ(ReceiveFrom(fd).bytes, "again");
}

TEST_P(DatagramStreamEnd, ATimeOutResetsEveryRemoteOfTheConnection) {
  const ClosedRemotes closed(socket_);
  for (uint32_t stream_id : {257, 259}) {
    Announce(stream_id, stream_id, Framed("x"));
    EXPECT_EQ(ReceiveFrom(socket_).bytes, "x");
  }
  link_.server().Run([&] { link_.server().driver()->OnConnectionTimeoutNotify(); });
  EXPECT_TRUE(WaitUntil([&] { return closed.get().size() == 2 && pool().fd_count() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return link_.device().OpenApplicationStreams() == 0; }));
}

TEST_P(DatagramStreamEnd, AClosedRemoteNeverTouchesItsStreamIdAgain) {
  Announce(257, 4000, Framed("old"));
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));
  link_.device().CloseStream(257);
  ASSERT_TRUE(WaitForClose(link_.server(), 257));
  link_.Reconnect();

  const int successor = Bound(server_, 81);
  const int fd = Bound(device_);
  ASSERT_EQ(SendTo(fd, "new", {kServerId, 81}), 3);
  ASSERT_EQ(LumoGetSocketStreamID(fd), 257);
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(successor); }));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "old");
  EXPECT_EQ(ReceiveFrom(socket_, MSG_DONTWAIT).bytes, "");
  EXPECT_EQ(LumoClose(socket_), 0);

  EXPECT_TRUE(link_.server().IsStreamOpen(257));
  EXPECT_EQ(ReceiveFrom(successor).bytes, "new");
}

// Sockets of the app server with data buffered for both devices, which read nothing by themselves.
class DatagramClose : public DatagramTest {
 protected:
  static constexpr int kDatagrams = 5;

  void BufferForBoth(int fd) {
    for (int i = 0; i < kDatagrams; ++i) {
      for (uint32_t host : {kDeviceId, kOtherId}) {
        ASSERT_EQ(SendTo(fd, payload_, {host, 4000}), static_cast<int>(payload_.size()));
      }
    }
  }

  void ExpectAllOfIt(int fd) {
    for (int i = 0; i < kDatagrams; ++i) ASSERT_EQ(ReceiveFrom(fd).bytes, payload_) << i;
  }

  void ExpectEverythingClosed() {
    for (SocketLink* link : {&link_, &other_link_}) {
      EXPECT_TRUE(WaitUntil([&] { return link->device().OpenApplicationStreams() == 0; }));
    }
    // The devices' two sockets are all that is left.
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_at_start_ - 2; }));
  }

  // Five are more than a window, and few enough for a receive ring.
  const std::string payload_ = Pattern(10'000);
  const int first_ = Bound(device_, 4000);
  const int second_ = Bound(other_, 4000);
};

TEST_F(DatagramClose, ABlockingCloseWritesEverythingAndThenClosesBothStreams) {
  link_.device().HoldInput();
  other_link_.device().HoldInput();
  BufferForBoth(socket_);
  const auto socket = SocketOf(socket_);
  std::jthread closer([&] { EXPECT_EQ(LumoClose(socket_), 0); });
  ASSERT_TRUE(WaitUntil([&] { return socket->GetSocketStatus() == SOCKET_TIME_WAIT; }));

  link_.device().ReleaseInput();
  ExpectAllOfIt(first_);
  link_.Settle();
  EXPECT_TRUE(link_.server().IsStreamOpen(kFirstServerStream));
  other_link_.device().ReleaseInput();
  closer.join();
  ExpectAllOfIt(second_);
  ExpectEverythingClosed();
}

TEST_F(DatagramClose, ANonblockingCloseWaitsForTheLastRemote) {
  link_.device().HoldInput();
  other_link_.device().HoldInput();
  BufferForBoth(socket_);
  SetNonblocking(socket_);
  EXPECT_EQ(LumoClose(socket_), 0);

  link_.device().ReleaseInput();
  ExpectAllOfIt(first_);
  link_.Settle();
  EXPECT_TRUE(SocketOf(socket_));
  other_link_.device().ReleaseInput();
  ExpectAllOfIt(second_);
  ExpectEverythingClosed();
}

TEST_F(DatagramClose, ANonblockingCloseEndsWhenItsStreamsDo) {
  link_.device().HoldInput();
  other_link_.device().HoldInput();
  BufferForBoth(socket_);
  SetNonblocking(socket_);
  EXPECT_EQ(LumoClose(socket_), 0);

  link_.Disconnect();
  Flush(link_.server().loop());
  EXPECT_TRUE(SocketOf(socket_));
  LinkEnd& end = other_link_.server();
  end.Run([&] { end.session().CloseStream(kFirstServerStream); });
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_at_start_ - 2; }));
  EXPECT_GT(Bound(server_, kPort), 0);
}

TEST_F(DatagramClose, TwoProtocolThreadsCloseAtOnce) {
  const int sockets[] = {socket_, Bound(server_, 81)};
  for (int fd : sockets) {
    BufferForBoth(fd);
    ExpectAllOfIt(first_);
    ExpectAllOfIt(second_);
  }
  std::latch start(2);
  const auto close_on = [&](SocketLink* link, int fd) {
    link->server().Run([&] {
      start.arrive_and_wait();
      EXPECT_EQ(LumoClose(fd), 0);
    });
  };
  std::jthread other(close_on, &other_link_, sockets[1]);
  close_on(&link_, sockets[0]);
  other.join();
  ExpectEverythingClosed();
}

// A device gives up an exchange of datagrams and closes its socket without waiting, as it does
// after its patience, with datagrams still unsent to each remote because the app server's end reads
// nothing. That end goes on sending datagrams on the socket's streams, before the close or after
// it, and may answer one remote with a window's worth of datagrams and the end of its stream, which
// leaves those datagrams to the socket: before the close, after it, or inside it, between the
// application's close and the drop that it asks of the streams. Whatever comes for the closed
// socket is dropped, so that the connection's window stays for the stream that the device still
// reads.
struct GivenUp {
  enum Order { kPeerFirst, kPeerAfter, kEndInTheClose };

  bool fetch;
  Order order;
  uint32_t remotes;
  // The peer answers the first remote with a window's worth of datagrams and ends its stream.
  bool peer_finishes = false;
};

using DatagramGivenUp = DatagramRowTest<GivenUp>;

INSTANTIATE_TEST_SUITE_P(
    , DatagramGivenUp,
    testing::Values(Row<GivenUp>{"FetchedPeerFirst", {true, GivenUp::kPeerFirst, 1}},
                    Row<GivenUp>{"FetchedPeerAfter", {true, GivenUp::kPeerAfter, 1}},
                    Row<GivenUp>{"DirectPeerFirst", {false, GivenUp::kPeerFirst, 1}},
                    Row<GivenUp>{"DirectPeerAfter", {false, GivenUp::kPeerAfter, 1}},
                    Row<GivenUp>{"FetchedTwoRemotes", {true, GivenUp::kPeerFirst, 2}},
                    Row<GivenUp>{"DirectTwoRemotes", {false, GivenUp::kPeerAfter, 2}},
                    Row<GivenUp>{"FetchedOneEndedFirst", {true, GivenUp::kPeerFirst, 3, true}},
                    Row<GivenUp>{"DirectOneEndedFirst", {false, GivenUp::kPeerFirst, 3, true}},
                    Row<GivenUp>{"FetchedOneEndedAfter", {true, GivenUp::kPeerAfter, 3, true}},
                    Row<GivenUp>{"DirectOneEndedAfter", {false, GivenUp::kPeerAfter, 3, true}},
                    Row<GivenUp>{"DirectOneEndedInTheClose",
                                 {false, GivenUp::kEndInTheClose, 3, true}}),
    DatagramGivenUp::Name);

TEST_P(DatagramGivenUp, ASocketGivenUpWithUnsentDatagramsLeavesTheWindowToTheOtherStreams) {
  const GivenUp& c = GetParam().is;
  // The close waits as long as the test does.
  const CloseClock clock;
  param_buffer_udp_data.set(true);
  param_fetch_udp_data.set(c.fetch);
  // The windows stay at their first 16 KiB, which one given-up stream fills.
  for (LinkEnd* end : {&link_.device(), &link_.server()}) {
    end->Run([end] { end->session().flow_controller()->set_auto_tune_receive_window(false); });
  }
  constexpr uint16_t kStreamPort = 8080;
  const int listening = ListeningSocket(server_, kStreamPort);
  const Pair kept{ConnectedSocket(device_, server_, kStreamPort), AcceptFrom(listening)};
  const int given_up = Bound(device_, 4000);
  SetNonblocking(given_up);
  LinkEnd& peer = link_.server();
  std::vector<uint32_t> streams;
  const std::string datagram = Pattern(1'000);
  for (uint32_t r = 0; r < c.remotes; ++r) {
    const uint32_t stream_id = kFirstDeviceStream + 2 + 2 * r;
    peer.Intercept(stream_id);
    streams.push_back(stream_id);
    // 50 KB for each remote, of which the stream takes a window's worth.
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(SendTo(given_up, datagram, {kServerId, static_cast<uint16_t>(90 + r)}), 1'000)
          << errno;
    }
    ASSERT_EQ(LumoGetSocketStreamID(given_up), static_cast<int>(stream_id));
  }
  ASSERT_FALSE(SocketOf(given_up)->CanClose());

  std::string echo;
  for (int i = 0; i < 200; ++i) echo += Framed(datagram);
  // 16 datagrams of 1,024 bytes framed: the whole window, so that held unread they would leave the
  // kept stream no room.
  std::string answer;
  for (int i = 0; i < 16; ++i) answer += Framed(Pattern(1'016));
  const auto sent_to = [&](uint32_t stream_id) -> const std::string& {
    return c.peer_finishes && stream_id == streams.front() ? answer : echo;
  };
  const auto peer_sends = [&] {
    for (const uint32_t stream_id : streams) {
      peer.Write(stream_id, sent_to(stream_id));
      if (sent_to(stream_id) == answer) peer.CloseStream(stream_id);
    }
  };
  LinkEnd& device = link_.device();
  const auto ended_at_device = [&] { return !device.IsStreamOpen(streams.front()); };
  switch (c.order) {
    case GivenUp::kPeerFirst:
      peer_sends();
      // The peer has sent all that the connection's window lets it send.
      ASSERT_TRUE(WaitUntil(
          [&] { return peer.Run([&] { return peer.session().flow_controller()->IsBlocked(); }); }));
      if (c.peer_finishes) {
        ASSERT_TRUE(WaitUntil(ended_at_device));
      }
      EXPECT_EQ(LumoClose(given_up), 0);
      break;
    case GivenUp::kPeerAfter:
      EXPECT_EQ(LumoClose(given_up), 0);
      peer_sends();
      break;
    case GivenUp::kEndInTheClose: {
      // The device has the answer, which fills the window, when the peer ends its stream; that end
      // waits at the device until the application's close has run, and comes before the drop that
      // the close posts to the streams.
      peer.Write(streams.front(), answer);
      ASSERT_TRUE(WaitUntil([&] {
        return device.Run([&] {
          net::TeskQuicDataStream* stream = device.session().FindDataStream(streams.front());
          return stream &&
                 stream->flow_controller()->highest_received_byte_offset() == answer.size();
        });
      }));
      for (const uint32_t stream_id : streams) {
        if (stream_id != streams.front()) peer.Write(stream_id, echo);
      }
      device.HoldInput();
      peer.CloseStream(streams.front());
      ASSERT_TRUE(WaitUntil([&] { return !peer.IsStreamOpen(streams.front()); }));
      Flush(device.loop());
      device.Run([&] {
        EXPECT_EQ(LumoClose(given_up), 0);
        device.ReleaseInput();
      });
      ASSERT_TRUE(WaitUntil(ended_at_device));
      break;
    }
  }
  ASSERT_TRUE(WaitUntil([&] {
    return peer.Run([&] {
      return peer.session().flow_controller()->IsBlocked() ||
             std::ranges::all_of(streams, [&](uint32_t id) {
               const net::TeskQuicDataStream* stream = peer.session().FindDataStream(id);
               return !stream || stream->stream_bytes_written() == sent_to(id).size();
             });
    });
  }));

  SendAll(kept.accepted, "through the kept stream");
  SetNonblocking(kept.client);
  EXPECT_TRUE(WaitUntil([&] { return IsReadable(kept.client); }));
  EXPECT_EQ(ReceiveUpTo(kept.client, 23), "through the kept stream");
}

// A close that waits for its send ring, of a socket of either kind, while the peer reads nothing of
// what the socket sent: once the peer has taken none of it for the limit, the socket's streams are
// reset, and the close ends. Bytes that the peer takes meanwhile start the wait again.
struct CloseWait {
  int type;
  bool blocking;
  bool peer_takes_some;
};

using DatagramCloseWait = DatagramRowTest<CloseWait>;

INSTANTIATE_TEST_SUITE_P(
    , DatagramCloseWait,
    testing::Values(Row<CloseWait>{"StreamNonblocking", {SOCK_STREAM, false, false}},
                    Row<CloseWait>{"StreamBlocking", {SOCK_STREAM, true, false}},
                    Row<CloseWait>{"StreamPeerTakesSome", {SOCK_STREAM, false, true}},
                    Row<CloseWait>{"DatagramNonblocking", {SOCK_DGRAM, false, false}},
                    Row<CloseWait>{"DatagramBlocking", {SOCK_DGRAM, true, false}},
                    Row<CloseWait>{"DatagramPeerTakesSome", {SOCK_DGRAM, false, true}},
                    Row<CloseWait>{"DatagramBlockingPeerTakesSome", {SOCK_DGRAM, true, true}}),
    DatagramCloseWait::Name);

TEST_P(DatagramCloseWait, AClosePeerTakesNothingFromResetsItsStreamsAfterTheLimit) {
  const CloseWait& c = GetParam().is;
  CloseClock clock;
  param_buffer_udp_data.set(true);
  LinkEnd& peer = link_.server();
  std::vector<uint32_t> streams;
  int fd = -1;
  if (c.type == SOCK_STREAM) {
    peer.Intercept(kFirstDeviceStream);
    streams.push_back(kFirstDeviceStream);
    fd = ConnectedSocket(device_, server_, 8080);
    SendAll(fd, Pattern(100'000));
  } else {
    fd = Bound(device_, 4000);
    const std::string datagram = Pattern(1'000);
    for (uint32_t r = 0; r < 2; ++r) {
      streams.push_back(kFirstDeviceStream + 2 * r);
      peer.Intercept(streams.back());
    }
    // Both streams open before either fills the connection's window.
    for (int i = 0; i < 50; ++i) {
      for (uint16_t port : {90, 91}) ASSERT_EQ(SendTo(fd, datagram, {kServerId, port}), 1'000);
    }
  }
  for (const uint32_t id : streams) ASSERT_TRUE(WaitUntil([&] { return peer.IsStreamOpen(id); }));
  // The window is used up, so the ring no longer moves.
  LinkEnd& end = link_.device();
  ASSERT_TRUE(WaitUntil(
      [&] { return end.Run([&] { return end.session().flow_controller()->IsBlocked(); }); }));
  const std::shared_ptr<LumoBaseSocket> socket = SocketOf(fd);
  ASSERT_FALSE(socket->CanClose());
  std::jthread closer;
  if (c.blocking) {
    closer = std::jthread([fd] { EXPECT_EQ(LumoClose(fd), 0); });
  } else {
    SetNonblocking(fd);
    EXPECT_EQ(LumoClose(fd), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return end.Run([&] { return socket->watching_close(); }); }));
  const auto check_after = [&](base::TimeDelta delta) {
    clock.Advance(delta);
    end.Run([&] { socket->CheckCloseProgress(); });
  };
  const auto still_waits = [&] {
    Flush(end.loop());
    return SocketOf(fd) == socket &&
           std::ranges::all_of(streams, [&](uint32_t id) { return peer.IsStreamOpen(id); });
  };
  const base::TimeDelta almost =
      LumoBaseSocket::kCloseWaitLimit - base::TimeDelta::FromMilliseconds(1);

  check_after(almost);
  EXPECT_TRUE(still_waits());
  if (c.peer_takes_some) {
    const uint64_t unsent = end.Run([&] { return socket->UnsentBytes(); });
    // More than half the connection's window, from whichever streams hold it, so that the peer
    // gives credit back.
    size_t taken = 0;
    ASSERT_TRUE(WaitUntil([&] {
      peer.Run([&] {
        for (const uint32_t id : streams) {
          if (net::TeskQuicDataStream* stream = peer.session().FindDataStream(id)) {
            std::string bytes(20'000, '\0');
            const iovec room{bytes.data(), bytes.size()};
            taken += stream->readData(&room, 1);
          }
        }
      });
      return taken >= 10'000;
    }));
    ASSERT_TRUE(WaitUntil([&] { return end.Run([&] { return socket->UnsentBytes(); }) < unsent; }));
    // The check that sees the bytes taken starts the wait again.
    check_after(almost);
    EXPECT_TRUE(still_waits());
    check_after(almost);
    EXPECT_TRUE(still_waits());
  }
  check_after(base::TimeDelta::FromMilliseconds(1));
  for (const uint32_t id : streams) EXPECT_TRUE(WaitForClose(peer, id)) << id;
  EXPECT_TRUE(WaitUntil([&] { return !SocketOf(fd); }));
  if (closer.joinable()) closer.join();
  // The socket of the fixture is all that is left.
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_at_start_ - 1; }));
}

// An app server's socket that gives up on a device's remote resets its stream as a refusal does,
// and the device forgets the remote, whether the last datagrams from it are read before the reset
// or after: its next send opens a new stream, whose record waits for the service and is taken as
// soon as the service restarts.
TEST_P(DatagramStreamEnd, ARemoteWhosePeerGaveUpIsForgottenAndTheNextSendReachesTheRestartedPeer) {
  CloseClock clock;
  // A close waits for what its ring holds only when sends are buffered; datagrams are fetched or
  // not as the row says.
  param_buffer_udp_data.set(true);
  constexpr uint16_t kServicePort = 90;
  const SocketAddress service_address(kServerId, kServicePort);
  const SocketAddress device_address(kDeviceId, 4000);
  const int device = Bound(device_, 4000);
  const ClosedRemotes closed(device);
  int service = Bound(server_, kServicePort);
  ASSERT_EQ(SendTo(device, "hello", service_address), 5);
  ASSERT_EQ(ReceiveFrom(service), (Datagram{"hello", device_address.text()}));

  // The device takes nothing while the service fills the window and more waits in its ring.
  link_.device().HoldInput();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(SendTo(service, Pattern(1'000), device_address), 1'000);
  const std::shared_ptr<LumoBaseSocket> socket = SocketOf(service);
  SetNonblocking(service);
  ASSERT_EQ(LumoClose(service), 0);
  LinkEnd& end = link_.server();
  ASSERT_TRUE(WaitUntil([&] { return end.Run([&] { return socket->watching_close(); }); }));
  // The ring may still be moving into the window that is open when the watch starts, and a check
  // that sees it move starts the wait again: the close gives up at the first check after the ring
  // has stopped, with bytes still in it.
  uint64_t unsent_at_give_up = 0;
  ASSERT_TRUE(WaitUntil([&] {
    clock.Advance(LumoBaseSocket::kCloseWaitLimit);
    return end.Run([&] {
      unsent_at_give_up = socket->UnsentBytes();
      socket->CheckCloseProgress();
      return !socket->watching_close();
    });
  }));
  EXPECT_GT(unsent_at_give_up, 0u);
  // The reset has been sent before the device takes anything, which would let the close end
  // without it; the close ends once the device has answered it.
  Flush(end.loop());
  link_.device().ReleaseInput();
  ASSERT_TRUE(WaitUntil([&] { return !SocketOf(service); }));

  // What came before the reset is read, and the remote's end is heard after it.
  int read = 0;
  SetNonblocking(device);
  ASSERT_TRUE(WaitUntil([&] {
    while (ReceiveFrom(device).bytes == Pattern(1'000)) ++read;
    return !closed.get().empty();
  }));
  // The end may be heard between the last empty read and the check: what came before it is still
  // to be read, and the remote is forgotten once it is.
  while (ReceiveFrom(device).bytes == Pattern(1'000)) ++read;
  EXPECT_GT(read, 0);
  EXPECT_EQ(std::static_pointer_cast<LumoDatagramSocket>(SocketOf(device))->kept_closed_remotes(),
            0u);

  // The device's next send comes while the service is down, and reaches it as it restarts.
  EXPECT_EQ(SendTo(device, "again", service_address), 5);
  ASSERT_TRUE(WaitUntil([&] { return server_.manager().ConnectRecordCount(kConnectionId) == 1; }));
  service = Bound(server_, kServicePort);
  EXPECT_EQ(ReceiveFrom(service), (Datagram{"again", device_address.text()}));
}

}  // namespace
}  // namespace test
