#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/SharedOutInterface/iov_node.h"
#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/datagram/udp_connection_info.h"
#include "common/appSocket/socket/connection_receive_bound.h"
#include "datagram_test.h"
#include "net/quic/session/quic_flow_controller.h"
#include "support/allocated_bytes.h"
#include "support/run_on_loop.h"
#include "support/setting.h"

namespace test {
namespace {

// Before any thread starts, so that the allocator's count covers the protocol threads too.
const bool kOneArena = AllocateFromOneArena();

// An app server has no host table: it reaches a remote only through the stream that the remote
// opened, and has no route to one that it has forgotten.
class DatagramWritability : public DatagramModeTest {
 protected:
  SocketHost& bare_ = SocketHost::Start(kServerId + 1, APP_CLIENT_MODE);
  SocketLink& bare_link_ = SocketLink::Start(device_, bare_, {.host_tables = false});
  const SocketAddress bare_address_{kServerId + 1, kPort};
  const int bare_socket_ = Bound(bare_, kPort);
};

INSTANTIATE_TEST_SUITE_P(, DatagramWritability, testing::Bool(), DatagramModeTest::Name);

// Late replies from an app server to remotes that it has forgotten, remembers as closed and never
// saw.
class LateReply : public DatagramWritability {
 protected:
  void ReplyLate() {
    const Setting kept(param_closed_remote_limit, 1);
    LinkEnd& device = bare_link_.device();
    const auto remote = [](int exchange) { return SocketAddress(kDeviceId, 4000 + exchange); };
    const auto stream = [](int exchange) { return kFirstDeviceStream + 2 * exchange; };
    for (int exchange = 0; exchange < 3; ++exchange) {
      const uint16_t port = remote(exchange).endpoint().port();
      device.Intercept(stream(exchange));
      device.WriteRecord({.protocol = net::kDatagramProtocol,
                          .connection_id = bare_link_.connection_id(),
                          .stream_id = stream(exchange),
                          .source = remote(exchange).endpoint(),
                          .destination = bare_address_.endpoint(),
                          .proxy = {}});
      device.Write(stream(exchange), Framed("ask"));
      ASSERT_EQ(ReceiveFrom(bare_socket_), (Datagram{"ask", remote(exchange).text()})) << port;
    }
    // The first two close; only the second is remembered.
    for (int exchange = 0; exchange < 2; ++exchange) device.CloseStream(stream(exchange));
    ASSERT_TRUE(WaitUntil([&] { return bare_link_.server().OpenApplicationStreams() == 1; }));
    ASSERT_TRUE(WaitUntil([&] {
      return std::static_pointer_cast<LumoDatagramSocket>(SocketOf(bare_socket_))
                 ->kept_closed_remotes() == 1;
    }));

    const struct {
      SocketAddress to;
      const char* what;
    } kLateReplies[] = {
        {remote(0), "forgotten"}, {remote(1), "remembered"}, {remote(7), "never seen"}};
    for (const auto& reply : kLateReplies) {
      SCOPED_TRACE(reply.what);
      errno = 0;
      EXPECT_EQ(SendTo(bare_socket_, "late", reply.to), -1);
      EXPECT_EQ(errno, ENETUNREACH);
      EXPECT_TRUE(IsWritable(bare_socket_));
    }
    EXPECT_EQ(SendTo(bare_socket_, "answer", remote(2)), 6);
    EXPECT_EQ(device.Read(stream(2), 14), Framed("answer"));
    EXPECT_TRUE(IsWritable(bare_socket_));
  }
};

// Buffered, each send reaches the socket, which fails it for its remote alone.
using LateBufferedReply = LateReply;
INSTANTIATE_TEST_SUITE_P(, LateBufferedReply, testing::Values(true), DatagramModeTest::Name);

TEST_P(LateBufferedReply, ToAForgottenRemoteFailsForItAloneAndLeavesTheSocketWritable) {
  ReplyLate();
}

// Direct, a send that no thread serves is refused by the agent before the socket sees it.
using LateDirectReply = LateReply;
INSTANTIATE_TEST_SUITE_P(, LateDirectReply, testing::Values(false), DatagramModeTest::Name);

TEST_P(LateDirectReply, ThatNoThreadServesIsRefusedBeforeTheSocketAndLeavesItWritable) {
  ReplyLate();
}

// A device has a route to every remote: a late send to one that it has forgotten opens a stream
// again, and the socket stays writable for the others whatever becomes of the send.
TEST_P(DatagramWritability, ALateSendOfADeviceToAForgottenRemoteLeavesTheSocketWritable) {
  const Setting kept(param_closed_remote_limit, 1);
  const int device = Bound(device_, 4000);
  const auto server = [](int i) { return SocketAddress(kServerId, 81 + i); };
  std::vector<int> servers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(Bound(server_, server(i).endpoint().port()));
    ASSERT_EQ(SendTo(device, "ask", server(i)), 3);
    ASSERT_EQ(ReceiveFrom(servers.back()).bytes, "ask");
  }
  const ClosedRemotes closed(device);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(LumoClose(servers[i]), 0);
  ASSERT_TRUE(WaitUntil([&] { return closed.get().size() == 2; }));
  ASSERT_TRUE(WaitUntil([&] {
    return std::static_pointer_cast<LumoDatagramSocket>(SocketOf(device))->kept_closed_remotes() ==
           1;
  }));

  // A remote still remembered as closed is refused; the others are remotes like any new one.
  const struct {
    SocketAddress to;
    const char* what;
    int sent;
    int error;
  } kLateSends[] = {{server(0), "forgotten", 4, 0},
                    {server(1), "remembered", -1, ENETUNREACH},
                    {server(7), "never seen", 4, 0}};
  for (const auto& late : kLateSends) {
    SCOPED_TRACE(late.what);
    errno = 0;
    EXPECT_EQ(SendTo(device, "late", late.to), late.sent);
    EXPECT_EQ(errno, late.error);
    EXPECT_TRUE(IsWritable(device));
  }
  EXPECT_EQ(SendTo(device, "answer", server(2)), 6);
  EXPECT_EQ(ReceiveFrom(servers[2]).bytes, "answer");
  EXPECT_TRUE(IsWritable(device));
}

// Where a route exists but the peer's limit of open streams is reached, a send to a new remote
// fails at once for that remote, as one without a route does, and the socket stays writable. Once
// one of its streams has closed, the next send opens a stream.
TEST_P(DatagramWritability, ASendPastThePeersLimitOfStreamsFailsForItsRemoteAloneUntilOneCloses) {
  constexpr int kLimit = 2;
  LinkEnd& end = link_.server();
  end.Run([&] { end.session().set_max_open_streams(kLimit); });
  const auto remote = [](int i) { return SocketAddress(kDeviceId, 4000 + i); };
  std::vector<int> devices;
  for (int i = 0; i <= kLimit; ++i) devices.push_back(Bound(device_, remote(i).endpoint().port()));
  for (int i = 0; i < kLimit; ++i) {
    ASSERT_EQ(SendTo(socket_, "first", remote(i)), 5);
    EXPECT_EQ(ReceiveFrom(devices[i]).bytes, "first");
  }

  errno = 0;
  EXPECT_EQ(SendTo(socket_, "late", remote(kLimit)), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_TRUE(IsWritable(socket_));
  EXPECT_EQ(SendTo(socket_, "again", remote(0)), 5);
  EXPECT_EQ(ReceiveFrom(devices[0]).bytes, "again");

  EXPECT_EQ(LumoClose(devices[0]), 0);
  ASSERT_TRUE(WaitUntil([&] { return end.OpenApplicationStreams() == kLimit - 1; }));
  EXPECT_EQ(SendTo(socket_, "late", remote(kLimit)), 4);
  EXPECT_EQ(ReceiveFrom(devices[kLimit]).bytes, "late");
}

// A datagram record refused for a limit resets its stream as a stream socket's does: the device's
// remote closes, and a send to it fails, where it would otherwise go on sending into a stream that
// nothing reads. The records within the limit still wait for a socket on their port. A refusal is
// no close of the remote's: a later send tries again, and is served once there is room.
TEST_F(DatagramTest, ADeviceRemoteWhoseRecordIsRefusedForALimitClosesForItAloneUntilThereIsRoom) {
  constexpr int kLimit = 2;
  const SocketAddress unbound(kServerId, kPort + 1);
  const Setting kept(param_connect_record_limit, kLimit);
  const uint64_t dropped = server_.manager().dropped_connect_records();
  std::vector<int> waiting;
  for (int i = 0; i < kLimit; ++i) {
    waiting.push_back(Bound(device_));
    ASSERT_EQ(SendTo(waiting.back(), "early", unbound), 5);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return server_.manager().ConnectRecordCount(kConnectionId) == static_cast<size_t>(kLimit);
  }));
  const int beyond = Bound(device_);
  const ClosedRemotes closed(beyond);
  // The reset may overtake the send that opened the stream, which then fails itself.
  const int sent = SendTo(beyond, "beyond", unbound);
  EXPECT_TRUE(sent == 6 || (sent == -1 && errno == ENETUNREACH)) << sent << " " << errno;
  EXPECT_TRUE(closed.WaitForOne());
  EXPECT_EQ(server_.manager().dropped_connect_records() - dropped, 1u);
  EXPECT_EQ(link_.server().session().refused_peer_streams(), 1u);
  // The refusal passes with the limit: a later send tries again, and is refused again meanwhile.
  // One that comes while the device still lets the refused stream go meets it closed and fails
  // without opening a stream; the next one tries again.
  bool closed_again = false;
  for (int tries = 0; tries < 5 && !closed_again; ++tries) {
    const int again = SendTo(beyond, "again", unbound);
    EXPECT_TRUE(again == 5 || (again == -1 && errno == ENETUNREACH)) << again << " " << errno;
    closed_again = WaitUntil([&] { return closed.get().size() == 2; },
                             std::chrono::seconds(again == 5 ? 30 : 2));
  }
  EXPECT_TRUE(closed_again);
  EXPECT_EQ(link_.server().session().refused_peer_streams(), 2u);

  for (const int fd : waiting) EXPECT_TRUE(IsWritable(fd));
  // The early datagrams may come in before or after the bind, each remote's in its own order.
  const int late = Bound(server_, unbound.endpoint().port());
  for (const int fd : waiting) ASSERT_EQ(SendTo(fd, "later", unbound), 5);
  std::map<std::string, std::vector<std::string>> received;
  for (int i = 0; i < 2 * kLimit; ++i) {
    const Datagram datagram = ReceiveFrom(late);
    received[datagram.source].push_back(datagram.bytes);
  }
  EXPECT_EQ(received.size(), static_cast<size_t>(kLimit));
  for (const auto& [source, bytes] : received) {
    EXPECT_EQ(bytes, (std::vector<std::string>{"early", "later"})) << source;
  }
  // With the records taken there is room, and the refused remote is served.
  ASSERT_TRUE(WaitUntil([&] { return server_.manager().ConnectRecordCount(kConnectionId) == 0; }));
  EXPECT_EQ(SendTo(beyond, "served", unbound), 6);
  EXPECT_EQ(ReceiveFrom(late).bytes, "served");
}

// A proxy socket reports the target that a record names as the datagram's source. A target beyond
// the overlay is what the proxy is for; a host of the overlay may be named only through its own
// connection, as a source may. A socket that is no proxy reports no target, so what a record names
// there is not held against it.
TEST_F(DatagramTest, AProxyTargetMayNameAnOverlayHostOnlyThroughThatHostsConnection) {
  constexpr uint32_t kBeyond = 0xC0000201;  // 192.0.2.1
  constexpr uint16_t kProxyPort = 1080;
  constexpr uint16_t kPlainPort = 1081;
  const struct {
    SocketLink* link;
    uint32_t source_host;
    uint32_t target_host;
    uint16_t port;
    bool taken;
  } kClaims[] = {{&link_, kDeviceId, kBeyond, kProxyPort, true},
                 {&link_, kDeviceId, kOtherId, kProxyPort, false},
                 {&other_link_, kOtherId, kDeviceId, kProxyPort, false},
                 {&link_, kDeviceId, kDeviceId, kProxyPort, true},
                 {&other_link_, kOtherId, kBeyond, kProxyPort, true},
                 {&link_, kDeviceId, kOtherId, kPlainPort, true},
                 {&other_link_, kOtherId, kDeviceId, kPlainPort, true}};
  const int proxy = Bound(server_, kProxyPort, kLumoProxyDomain);
  const int plain = Bound(server_, kPlainPort);
  uint32_t stream_id = kFirstDeviceStream;
  uint64_t refused = 0;
  for (const auto& claim : kClaims) {
    SCOPED_TRACE(testing::Message() << std::hex << claim.source_host << " " << claim.target_host
                                    << std::dec << " on " << claim.port);
    const SocketAddress target(claim.target_host, 53);
    AppSocketConnectInfo record =
        ClaimRecord({claim.link, claim.source_host, claim.taken}, net::kDatagramProtocol, stream_id,
                    {kServerId, claim.port});
    record.proxy = target.endpoint();
    claim.link->device().Intercept(stream_id);
    claim.link->device().WriteRecord(record);
    claim.link->device().Write(stream_id, Framed("query"));
    const int socket = claim.port == kProxyPort ? proxy : plain;
    if (!claim.taken) {
      EXPECT_TRUE(WaitForClose(claim.link->device(), stream_id));
      EXPECT_FALSE(IsReadable(socket));
      EXPECT_EQ(server_.manager().refused_claims(), ++refused);
    } else if (socket == proxy) {
      EXPECT_EQ(ReceiveFrom(proxy), (Datagram{"query", target.text()}));
    } else {
      EXPECT_EQ(ReceiveFrom(plain),
                (Datagram{"query", SocketAddress(claim.source_host, 4000).text()}));
    }
    stream_id += 2;
  }
}

// Without a host table the hosts of the overlay are those whose connections it has.
TEST_F(DatagramTest, WithoutAHostTableAProxyTargetMayNotNameTheHostOfAnotherConnection) {
  constexpr uint32_t kBareServerId = kServerId + 1;
  SocketHost& server = SocketHost::Start(kBareServerId, APP_CLIENT_MODE);
  SocketLink& first = SocketLink::Start(device_, server, {.host_tables = false});
  // The other device's connection.
  SocketLink::Start(other_, server, {.device_thread = 2, .server_thread = 3, .host_tables = false});
  const int proxy = Bound(server, 1080, kLumoProxyDomain);
  const struct {
    uint32_t target_host;
    bool taken;
  } kTargets[] = {{kOtherId, false}, {0xC0000201, true}, {kDeviceId, true}};
  uint32_t stream_id = kFirstDeviceStream;
  for (const auto& c : kTargets) {
    SCOPED_TRACE(c.target_host);
    const SocketAddress target(c.target_host, 53);
    AppSocketConnectInfo record = ClaimRecord({&first, kDeviceId, c.taken}, net::kDatagramProtocol,
                                              stream_id, {kBareServerId, 1080});
    record.proxy = target.endpoint();
    first.device().Intercept(stream_id);
    first.device().WriteRecord(record);
    first.device().Write(stream_id, Framed("query"));
    if (c.taken) {
      EXPECT_EQ(ReceiveFrom(proxy), (Datagram{"query", target.text()}));
    } else {
      EXPECT_TRUE(WaitForClose(first.device(), stream_id));
      EXPECT_EQ(server.manager().refused_claims(), 1u);
    }
    stream_id += 2;
  }
}

using DatagramLastDrain = DatagramModeTest;

INSTANTIATE_TEST_SUITE_P(, DatagramLastDrain, testing::Bool(), DatagramModeTest::Name);

// What the stream holds when its peer closes passes the ring and the caps. Each of those datagrams,
// and each fetched before the close, keeps far more of the heap than its one byte, the record that
// keeps them for the reader more still, and the budget that every remote shares is charged with all
// of it.
TEST_P(DatagramLastDrain, APeerThatClosesOnTinyDatagramsIsChargedForAllThatTheyKeep) {
  constexpr uint64_t kDatagrams = 1'500;  // 13,500 bytes framed, within a window.
  const uint64_t fetched = GetParam() ? LumoSocketBufferPool::kMaxRingEntries : 0;
  const ClosedRemotes closed(socket_);
  std::string frames;
  for (uint64_t i = 0; i < kDatagrams; ++i) frames += Framed(std::string(1, static_cast<char>(i)));
  Announce(kFirstDeviceStream, 4000, frames);
  if (GetParam()) {
    ASSERT_TRUE(WaitForFetched(fetched));
  }
  link_.device().CloseStream(kFirstDeviceStream);
  ASSERT_TRUE(closed.WaitForOne());

  const net::IPEndPoint remote = SocketAddress(kDeviceId, 4000).endpoint();
  // However the heap rounds, each of them keeps at least its byte, its node and the slot that
  // points to the node, and the record its ring's slots.
  constexpr uint64_t kLeastKept = 1 + sizeof(iov_node) + sizeof(iov_node*);
  constexpr uint64_t kLeastRecord =
      sizeof(UdpConnectionInfo) + LumoSocketBufferPool::kRingSlots * sizeof(iov_node*);
  const uint64_t charged = pool().total_recv_consumed_buffer();
  EXPECT_GE(charged, kLeastRecord + kDatagrams * kLeastKept);
  // The record was paid for as the peer opened its stream.
  EXPECT_GE(ConnectionReceiveBound::kStreamCharge,
            UdpConnectionInfo::RecordCharge(remote.ToString().size()));
  EXPECT_EQ(charged, ConnectionReceiveBound::kStreamCharge +
                         kDatagrams * UdpConnectionInfo::LastDatagramCharge(1));
  // The remote's own count, which its room is judged by, holds its datagrams.
  auto* const datagrams = dynamic_cast<LumoDatagramSocket*>(SocketOf(socket_).get());
  ASSERT_NE(datagrams, nullptr);
  EXPECT_EQ(datagrams->buffered_bytes(remote), charged - ConnectionReceiveBound::kStreamCharge);
  for (uint64_t i = 0; i < kDatagrams; ++i) {
    ASSERT_EQ(ReceiveFrom(socket_).bytes, std::string(1, static_cast<char>(i))) << i;
  }
  EXPECT_EQ(pool().total_recv_consumed_buffer(), 0u);
  EXPECT_EQ(datagrams->buffered_bytes(remote), 0u);
}

// Remotes that close at once are each charged for what they keep, and the budget that they share
// sees all of it.
TEST_P(DatagramLastDrain, PeersThatCloseManyStreamsAtOnceAreChargedForEach) {
  // All is sent before the streams close: 5,400 bytes framed each when nothing is fetched, and past
  // the ring when datagrams are fetched.
  const uint64_t kDatagrams = GetParam() ? 1'100 : 600;
  constexpr uint32_t kRemotes = 3;
  const uint64_t fetched = GetParam() ? LumoSocketBufferPool::kMaxRingEntries : 0;
  const ClosedRemotes closed(socket_);
  std::string frames;
  for (uint64_t i = 0; i < kDatagrams; ++i) frames += Framed(std::string(1, static_cast<char>(i)));
  for (uint32_t r = 0; r < kRemotes; ++r) Announce(kFirstDeviceStream + 2 * r, 4000 + r, frames);
  if (GetParam()) {
    ASSERT_TRUE(WaitForFetched(kRemotes * fetched));
  }
  for (uint32_t r = 0; r < kRemotes; ++r) link_.device().CloseStream(kFirstDeviceStream + 2 * r);
  ASSERT_TRUE(WaitUntil([&] { return closed.get().size() == kRemotes; }));

  const uint64_t charged =
      ConnectionReceiveBound::kStreamCharge + kDatagrams * UdpConnectionInfo::LastDatagramCharge(1);
  EXPECT_EQ(pool().total_recv_consumed_buffer(), kRemotes * charged);
  std::map<std::string, uint64_t> next;
  for (uint64_t i = 0; i < kRemotes * kDatagrams; ++i) {
    const Datagram datagram = ReceiveFrom(socket_);
    ASSERT_EQ(datagram.bytes, std::string(1, static_cast<char>(next[datagram.source]++))) << i;
  }
  EXPECT_EQ(next.size(), size_t{kRemotes});
  EXPECT_EQ(pool().total_recv_consumed_buffer(), 0u);
}

// The peer's connection window, as both ends see it, on their loops.
struct WindowState {
  bool operator==(const WindowState&) const = default;

  uint64_t offered = 0;
  uint64_t received = 0;
  bool blocked = false;
};

WindowState WindowOf(SocketLink& link) {
  WindowState state;
  link.device().Run([&] {
    const net::QuicFlowController& window = *link.device().session().flow_controller();
    state.blocked = window.IsBlocked();
  });
  link.server().Run([&] {
    const net::QuicFlowController& window = *link.server().session().flow_controller();
    state.offered = window.receive_window_offset();
    state.received = window.highest_received_byte_offset();
  });
  return state;
}

// Packets between the two ends are tasks of their loops, so a peer that is blocked with all that
// the server offered received, and stays so across rounds of both loops, stays blocked until the
// application reads.
bool StaysBlocked(SocketLink& link) {
  const WindowState before = WindowOf(link);
  if (!before.blocked || before.received != before.offered) return false;
  for (int round = 0; round < 3; ++round) {
    Flush(link.server().loop());
    Flush(link.device().loop());
  }
  return WindowOf(link) == before;
}

// Where a closing peer's streams go: the app server's port and its sockets' protocol, and what the
// application does once the peer has sent a stream's bytes and before it closes the stream.
struct ClosingTarget {
  uint32_t protocol = net::kDatagramProtocol;
  uint16_t port = 0;
  std::function<void()> before_close;
  uint64_t datagrams = 1'500;  // Of each stream.
};

// A peer that closes full streams of one-byte datagrams, one after another, while the application
// reads nothing.
class DatagramClosingPeers : public DatagramModeTest {
 public:
  static constexpr uint64_t kDatagrams = 1'500;  // 13,500 bytes framed, within a stream's window.
  static constexpr uint32_t kStreams = 40;       // Ten times what the connection's window holds.

  struct Peer {
    SocketLink& link;
    uint32_t host_id;
    uint32_t opened = 0;
  };

  static std::string Frames(uint64_t datagrams = kDatagrams) {
    std::string frames;
    for (uint64_t i = 0; i < datagrams; ++i) {
      frames += Framed(std::string(1, static_cast<char>(i)));
    }
    return frames;
  }

  // Each stream opens once the one before it has closed, as long as the peer may send. True when
  // the peer ends blocked.
  static bool CloseUntilBlocked(Peer& peer, uint32_t limit = kStreams) {
    return CloseUntilBlocked(peer, limit, DatagramSocket());
  }
  // The fixture's datagram socket.
  static ClosingTarget DatagramSocket() {
    return {.protocol = net::kDatagramProtocol, .port = kPort, .before_close = nullptr};
  }
  static bool CloseUntilBlocked(Peer& peer, uint32_t limit, const ClosingTarget& target) {
    LinkEnd& device = peer.link.device();
    while (peer.opened < limit) {
      const uint32_t stream_id = kFirstDeviceStream + 2 * peer.opened;
      AppSocketConnectInfo record = Record(target.protocol, stream_id, target.port);
      record.connection_id = peer.link.connection_id();
      record.source = SocketAddress(peer.host_id, 4000 + peer.opened++).endpoint();
      // As a connect does: the stream opens with its record, so that a refusal of the record
      // finds it open and closes it.
      device.Announce(record, Frames(target.datagrams));
      if (target.before_close) target.before_close();
      device.CloseStream(stream_id);
      const auto closed = [&] { return !device.IsStreamOpen(stream_id); };
      if (!WaitUntil([&] { return closed() || StaysBlocked(peer.link); })) return false;
      if (!closed()) return true;
    }
    return false;
  }

  // The window that the server offered before the closes' bytes went out of it again, and one
  // more, at most; each framed byte is charged at most a ninth of a one-byte datagram's charge.
  // The open remote holds a ring.
  static uint64_t BoundOf(Peer& peer) {
    LinkEnd& server = peer.link.server();
    const uint64_t window =
        server.Run([&] { return server.session().flow_controller()->receive_window_size(); });
    return 2 * window / 9 * UdpConnectionInfo::LastDatagramCharge(1) +
           LumoSocketBufferPool::kMaxRingEntries;
  }

  // Every datagram that the peers counted as delivered, whole and in order for each remote.
  static void ReceiveAll(int socket, uint64_t count, std::map<std::string, uint64_t>& next) {
    for (uint64_t i = 0; i < count; ++i) {
      const Datagram datagram = ReceiveFrom(socket);
      ASSERT_EQ(datagram.bytes, std::string(1, static_cast<char>(next[datagram.source]++)))
          << i << " from " << datagram.source;
    }
  }
  void ReceiveAll(uint64_t count, std::map<std::string, uint64_t>& next) {
    ReceiveAll(socket_, count, next);
  }

 protected:
  Peer device_peer_{link_, kDeviceId};
  Peer other_peer_{other_link_, kOtherId};
};

INSTANTIATE_TEST_SUITE_P(, DatagramClosingPeers, testing::Bool(), DatagramModeTest::Name);

// What each close leaves unread stays out of the connection's window until it is read, and once the
// application reads, every datagram that the peer counted as delivered arrives.
TEST_P(DatagramClosingPeers,
       APeerThatClosesFullStreamsOneAfterAnotherIsHeldToItsConnectionsWindow) {
  ASSERT_TRUE(CloseUntilBlocked(device_peer_)) << device_peer_.opened << " streams closed";
  EXPECT_LE(pool().total_recv_consumed_buffer(), BoundOf(device_peer_));

  std::map<std::string, uint64_t> next;
  ReceiveAll(device_peer_.opened * kDatagrams, next);
  EXPECT_EQ(next.size(), size_t{device_peer_.opened});
  EXPECT_TRUE(WaitUntil([&] { return link_.device().OpenApplicationStreams() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return pool().total_recv_consumed_buffer() == 0; }));
}

// Two peers' connections, each held to its own window.
TEST_P(DatagramClosingPeers, PeersOfTwoConnectionsThatCloseInTurnAreEachHeldToTheirOwnWindow) {
  ASSERT_TRUE(CloseUntilBlocked(device_peer_));
  ASSERT_TRUE(CloseUntilBlocked(other_peer_));
  EXPECT_LE(pool().total_recv_consumed_buffer(), BoundOf(device_peer_) + BoundOf(other_peer_));

  std::map<std::string, uint64_t> next;
  ReceiveAll((device_peer_.opened + other_peer_.opened) * kDatagrams, next);
  EXPECT_EQ(next.size(), size_t{device_peer_.opened + other_peer_.opened});
  EXPECT_TRUE(WaitUntil([&] { return pool().total_recv_consumed_buffer() == 0; }));
}

// An application that reads a stream's worth at a time lets the peer close one more each time, and
// what waits stays within the window throughout.
TEST_P(DatagramClosingPeers, APeerThatClosesWhileTheApplicationReadsSlowlyStaysWithinItsWindow) {
  std::map<std::string, uint64_t> next;
  uint64_t received = 0;
  for (uint32_t round = 0; round < 8; ++round) {
    ASSERT_TRUE(CloseUntilBlocked(device_peer_)) << round;
    EXPECT_LE(pool().total_recv_consumed_buffer(), BoundOf(device_peer_)) << round;
    ReceiveAll(kDatagrams, next);
    received += kDatagrams;
  }
  ReceiveAll(device_peer_.opened * kDatagrams - received, next);
  EXPECT_EQ(next.size(), size_t{device_peer_.opened});
  EXPECT_TRUE(WaitUntil([&] { return pool().total_recv_consumed_buffer() == 0; }));
}

// Peers that close full streams in turn while the application reads nothing, with the receive
// total lowered, some after an honest transfer through which auto-tuning grew the server's window
// for them. What a closed stream leaves unread passes every cap, but no window offers more than the
// total can still hold of the smallest datagrams, and none offers anything more while the total is
// spent and its connection keeps bytes of closed streams unread. So what they hold, as the pool
// counts it and as the allocator gave it out, stays within the total and one round of each
// connection: its first window, as it was offered before and after its first close. Streams of
// one-byte datagrams keep far more of the heap than the window that they take; those of stream
// sockets about as much. Streams of one datagram each leave little unread, but each keeps its
// remote's record for the reader, and that is charged too: the pool's count is what they hold.
// However large the first window that a peer asked for, what its closes leave unread past the total
// is what the default first window would leave, and a stream beyond is refused whole.
struct PastTheTotal {
  int type;
  bool fetch;
  uint32_t connections;
  bool grown;
  uint64_t datagrams = DatagramClosingPeers::kDatagrams;  // Of each stream.
  uint64_t total = 256 * 1024;
  // Whether auto-tuning grew the window through bytes that no socket took, before any socket.
  bool grown_before_socket = false;
  // The first window, as a device may raise it with its hello.
  uint64_t first_window = 16 * 1024;
};

class DatagramPastTheTotal : public DatagramRowTest<PastTheTotal> {
 protected:
  using Peer = DatagramClosingPeers::Peer;
  static constexpr uint64_t kFirstWindow = 16 * 1024;
  static constexpr uint16_t kStreamPort = 8080;
  // Besides what it holds unread each stream keeps its remote's record or its socket, and itself.
  static constexpr uint64_t kPerStream = 24 * 1024;
  static constexpr uint64_t kPerSmallStream = 512;
  static constexpr uint32_t kSmallStreams = 2'000;
  // The longest text of a remote of the story's hosts.
  static constexpr size_t kRemoteText = 15;

  DatagramPastTheTotal() {
    param_buffer_udp_data.set(GetParam().is.fetch);
    param_fetch_udp_data.set(GetParam().is.fetch);
    param_fetch_tcp_data.set(GetParam().is.fetch);
    pool().set_recv_total_limit(GetParam().is.total);
  }
  ~DatagramPastTheTotal() override {
    pool().set_recv_total_limit(LumoSocketBufferPool::kMaxRecvBufferTotal);
  }

  // What the first window lets a peer's streams hold, offered before and after a close: as
  // one-byte datagrams, as streams of one such datagram each that keep their records, or as a
  // stream socket's bytes with an eighth more for their nodes.
  static uint64_t Round(const PastTheTotal& c) {
    constexpr uint64_t kWindows = 2 * kFirstWindow;
    constexpr uint64_t kFramed = net::UDP_PACKET_HEADSIZE + 1;
    if (c.type == SOCK_STREAM) return kWindows + kWindows / 8;
    if (c.datagrams == 1) {
      return kWindows / (L2ControlStreamSocket::kRecordSize + kFramed) *
             (UdpConnectionInfo::RecordCharge(kRemoteText) +
              UdpConnectionInfo::LastDatagramCharge(1));
    }
    return kWindows / kFramed * UdpConnectionInfo::LastDatagramCharge(1);
  }
  // What a stream leaves besides what the pool counts: a little when each holds one datagram, for
  // the remotes kept once read and the connection's record of its closed streams.
  static uint64_t PerStream(const PastTheTotal& c) {
    return c.datagrams == 1 ? kPerSmallStream : kPerStream;
  }

  // An honest transfer through a stream socket of `host`, which the application reads as it comes.
  void GrowWindow(Peer& peer, const SocketHost& host) {
    constexpr size_t kBulk = 4 << 20;
    LinkEnd& server = peer.link.server();
    server.Run([&] { server.session().EnableAutoTuneReceiveWindow(); });
    const int client = ConnectedSocket(host, server_, kStreamPort);
    const int accepted = AcceptFrom(listening_);
    ++peer.opened;
    const std::string bulk = Pattern(kBulk);
    std::jthread sender([&] { SendAll(client, bulk); });
    EXPECT_EQ(ReceiveUpTo(accepted, kBulk).size(), kBulk);
    const uint64_t window =
        server.Run([&] { return server.session().flow_controller()->receive_window_size(); });
    EXPECT_GT(window, 8 * kFirstWindow);
  }

  // The same through a stream that no socket takes, whose bytes the test reads off it: the window
  // grows before the connection's first socket.
  void GrowWindowBeforeAnySocket(Peer& peer) {
    constexpr size_t kBulk = 4 << 20;
    LinkEnd& server = peer.link.server();
    server.Run([&] { server.session().EnableAutoTuneReceiveWindow(); });
    const uint32_t stream_id = kFirstDeviceStream + 2 * peer.opened++;
    server.Intercept(stream_id);
    peer.link.device().Write(stream_id, Pattern(kBulk));
    EXPECT_EQ(server.Read(stream_id, kBulk).size(), kBulk);
    peer.link.device().CloseStream(stream_id);
  }

  // A first window larger than the default, as the hello's options ask for it, with auto-tuning;
  // the device may send up to it at once.
  static void RaiseFirstWindow(Peer& peer, uint64_t window) {
    LinkEnd& server = peer.link.server();
    server.Run([&] {
      server.session().AdjustInitialFlowControlWindows(window);
      server.session().EnableAutoTuneReceiveWindow();
    });
    LinkEnd& device = peer.link.device();
    device.Run([&] {
      device.session().OnNewSessionFlowControlWindow(window);
      device.session().OnNewStreamFlowControlWindow(window);
    });
  }

  static uint64_t Refused(Peer& peer) {
    LinkEnd& server = peer.link.server();
    return server.Run([&] { return server.session().refused_peer_streams(); });
  }

  // Streams to stream sockets, each of which the application accepts before the peer closes it.
  ClosingTarget StreamSockets() {
    return {.protocol = net::kByteStreamProtocol, .port = kStreamPort, .before_close = [this] {
              accepted_.push_back(AcceptFrom(listening_));
            }};
  }

  // What each stream brought to its accepted socket.
  void ReceiveAllOfStreams() {
    const std::string bytes = DatagramClosingPeers::Frames();
    for (const int fd : accepted_) {
      EXPECT_TRUE(ReceiveUpTo(fd, bytes.size()) == bytes) << fd;
      EXPECT_EQ(LumoClose(fd), 0);
    }
  }

  const int listening_ = ListeningSocket(server_, kStreamPort);
  std::vector<int> accepted_;
  Peer device_peer_{link_, kDeviceId};
  Peer other_peer_{other_link_, kOtherId};
};

INSTANTIATE_TEST_SUITE_P(
    , DatagramPastTheTotal,
    testing::Values(
        Row<PastTheTotal>{"Fetched", {SOCK_DGRAM, true, 1, false}},
        Row<PastTheTotal>{"Direct", {SOCK_DGRAM, false, 1, false}},
        Row<PastTheTotal>{"FetchedGrown", {SOCK_DGRAM, true, 1, true}},
        Row<PastTheTotal>{"DirectGrown", {SOCK_DGRAM, false, 1, true}},
        Row<PastTheTotal>{"FetchedTwoConnectionsGrown", {SOCK_DGRAM, true, 2, true}},
        Row<PastTheTotal>{"StreamSockets", {SOCK_STREAM, true, 1, false}},
        Row<PastTheTotal>{"StreamSocketsGrown", {SOCK_STREAM, true, 1, true}},
        Row<PastTheTotal>{"StreamSocketsTwoConnections", {SOCK_STREAM, true, 2, false}},
        Row<PastTheTotal>{"FetchedOneEach", {SOCK_DGRAM, true, 1, false, 1}},
        Row<PastTheTotal>{"DirectOneEach", {SOCK_DGRAM, false, 1, false, 1}},
        Row<PastTheTotal>{"FetchedOneEachTwoConnections", {SOCK_DGRAM, true, 2, false, 1}},
        Row<PastTheTotal>{"DirectOneEachTwoConnections", {SOCK_DGRAM, false, 2, false, 1}},
        // Room for more than a round, and a grown window: what each update offers
        // stays within what the total leaves.
        Row<PastTheTotal>{"FetchedOneEachGrownPastARound", {SOCK_DGRAM, true, 1, true, 1, 8 << 20}},
        // The window grew before the connection's first socket.
        Row<PastTheTotal>{"FetchedOneEachGrownBeforeAnySocket",
                          {SOCK_DGRAM, true, 1, false, 1, 256 * 1024, true}},
        Row<PastTheTotal>{"DirectOneEachGrownBeforeAnySocket",
                          {SOCK_DGRAM, false, 1, false, 1, 256 * 1024, true}},
        // The largest first window that a device may ask for.
        Row<PastTheTotal>{"FetchedOneEachFirstWindowOf128KiB",
                          {SOCK_DGRAM, true, 1, false, 1, 256 * 1024, false, 128 * 1024}},
        Row<PastTheTotal>{"DirectOneEachFirstWindowOf128KiBTwoConnections",
                          {SOCK_DGRAM, false, 2, false, 1, 256 * 1024, false, 128 * 1024}},
        // Full streams inside that first window: what their closes leave passes every cap.
        Row<PastTheTotal>{"FetchedFirstWindowOf128KiB",
                          {SOCK_DGRAM, true, 1, false, DatagramClosingPeers::kDatagrams, 256 * 1024,
                           false, 128 * 1024}},
        Row<PastTheTotal>{"DirectFirstWindowOf128KiB",
                          {SOCK_DGRAM, false, 1, false, DatagramClosingPeers::kDatagrams,
                           256 * 1024, false, 128 * 1024}},
        Row<PastTheTotal>{"FetchedFirstWindowOf128KiBTwoConnections",
                          {SOCK_DGRAM, true, 2, false, DatagramClosingPeers::kDatagrams, 256 * 1024,
                           false, 128 * 1024}},
        Row<PastTheTotal>{"StreamSocketsFirstWindowOf128KiB",
                          {SOCK_STREAM, true, 1, false, DatagramClosingPeers::kDatagrams,
                           256 * 1024, false, 128 * 1024}}),
    DatagramPastTheTotal::Name);

TEST_P(DatagramPastTheTotal, PeersThatCloseFullStreamsPastTheTotalAreHeldToItAndOneRoundEach) {
  const PastTheTotal& c = GetParam().is;
  std::vector<Peer*> peers{&device_peer_};
  if (c.connections > 1) peers.push_back(&other_peer_);
  for (Peer* peer : peers) {
    if (c.first_window != kFirstWindow) RaiseFirstWindow(*peer, c.first_window);
    if (c.grown_before_socket) GrowWindowBeforeAnySocket(*peer);
  }
  if (c.grown) {
    GrowWindow(device_peer_, device_);
    if (c.connections > 1) GrowWindow(other_peer_, other_);
  }
  std::vector<uint64_t> refused_before;
  for (Peer* peer : peers) refused_before.push_back(Refused(*peer));
  ClosingTarget target =
      c.type == SOCK_STREAM ? StreamSockets() : DatagramClosingPeers::DatagramSocket();
  target.datagrams = c.datagrams;
  // Enough streams to pass the total many times over.
  const uint32_t limit = c.datagrams == 1 ? kSmallStreams : DatagramClosingPeers::kStreams;
  ASSERT_TRUE(kOneArena);
  const size_t allocated = AllocatedBytes();
  // Each peer ends blocked by its window, or past its bound its streams are refused, each with a
  // reset that it hears, and their records with them.
  uint32_t opened = 0;
  uint32_t refused = 0;
  for (size_t i = 0; i < peers.size(); ++i) {
    Peer& peer = *peers[i];
    const uint32_t first = peer.opened;
    const bool blocked = DatagramClosingPeers::CloseUntilBlocked(peer, limit, target);
    const auto refused_here = static_cast<uint32_t>(Refused(peer) - refused_before[i]);
    EXPECT_TRUE(blocked || refused_here > 0) << peer.opened << " opened";
    opened += peer.opened - first;
    refused += refused_here;
  }
  const uint64_t bound = c.total + peers.size() * Round(c);
  const uint64_t counted = pool().total_recv_consumed_buffer();
  EXPECT_LE(counted, bound) << opened << " opened";
  const size_t now = AllocatedBytes();
  const size_t taken = now > allocated ? now - allocated : 0;
  EXPECT_LE(taken, bound + opened * PerStream(c)) << opened << " opened";
  if (c.datagrams == 1) {
    EXPECT_LE(taken, counted + opened * kPerSmallStream) << opened << " opened, " << counted;
  }

  // The application reads, and every byte that the peers counted as delivered arrives.
  if (c.type == SOCK_STREAM) {
    EXPECT_EQ(accepted_.size(), size_t{opened - refused});
    ReceiveAllOfStreams();
  } else {
    std::map<std::string, uint64_t> next;
    DatagramClosingPeers::ReceiveAll(socket_, (opened - refused) * c.datagrams, next);
    EXPECT_EQ(next.size(), size_t{opened - refused});
  }
  EXPECT_TRUE(WaitUntil([&] { return pool().total_recv_consumed_buffer() == 0; }));
  if (c.datagrams != 1) return;

  // The reads gave the records' credit back: each peer's streams close again, and arrive.
  constexpr uint32_t kMore = 10;
  for (Peer* peer : peers) {
    EXPECT_FALSE(DatagramClosingPeers::CloseUntilBlocked(*peer, peer->opened + kMore, target));
  }
  std::map<std::string, uint64_t> next;
  DatagramClosingPeers::ReceiveAll(socket_, peers.size() * kMore, next);
  EXPECT_TRUE(WaitUntil([&] { return pool().total_recv_consumed_buffer() == 0; }));
}

// Remotes that peers open take descriptors of the pool. Past twice their share a connection that
// holds more than a few is refused a remote, while another still gets its first few, and the
// application's own remotes and sockets always get one.
TEST_F(DatagramTest, PastTwiceThePeersShareOnlyAHostsFirstFewRemotesAreServed) {
  constexpr size_t kShare = 2 * PeerShare::kFewPerHost;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  const PeerConnection hostile{&server_.manager(), kConnectionId};
  const PeerConnection honest{&server_.manager(), other_link_.connection_id()};
  const uint64_t refused = Agent().peer_share_refusals();
  const auto open_remote = [&](uint32_t stream_id, uint16_t port) {
    Announce(stream_id, port, Framed("ask"));
    return ReceiveFrom(socket_) == Datagram{"ask", SocketAddress(kDeviceId, port).text()};
  };
  for (uint32_t i = 0; i < 2 * kShare; ++i) ASSERT_TRUE(open_remote(257 + 2 * i, 4000 + i)) << i;
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), 2 * kShare);

  constexpr uint32_t kBeyond = 257 + 2 * 2 * kShare;
  Announce(kBeyond, 5000, Framed("beyond"));
  EXPECT_TRUE(WaitForClose(link_.device(), kBeyond));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 1);
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), 2 * kShare);
  EXPECT_FALSE(IsReadable(socket_));

  // The other connection has its first few.
  std::vector<int> devices;
  for (size_t i = 0; i < PeerShare::kFewPerHost; ++i) {
    devices.push_back(Bound(other_));
    ASSERT_EQ(SendTo(devices.back(), "hello", server_address_), 5);
    EXPECT_EQ(ReceiveFrom(socket_).bytes, "hello");
  }
  EXPECT_EQ(Agent().peer_descriptor_count(honest), PeerShare::kFewPerHost);
  const int beyond = Bound(other_);
  const ClosedRemotes closed(beyond);
  ASSERT_EQ(SendTo(beyond, "beyond", server_address_), 6);
  EXPECT_TRUE(closed.WaitForOne());
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 2);
  // A later send tries again, and is refused again while the connection holds its part.
  const int again = SendTo(beyond, "again", server_address_);
  EXPECT_TRUE(again == 5 || (again == -1 && errno == ENETUNREACH)) << again << " " << errno;
  EXPECT_TRUE(WaitUntil([&] { return closed.get().size() == 2; }));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 3);

  // What the application opens itself is not the peers' doing.
  const int own = Bound(server_, 81);
  EXPECT_GT(own, 0);
  const int listening = Bound(device_, 6000);
  EXPECT_EQ(SendTo(own, "own", {kDeviceId, 6000}), 3);
  EXPECT_EQ(ReceiveFrom(listening).bytes, "own");
  EXPECT_EQ(Agent().peer_descriptor_count(), 2 * kShare + PeerShare::kFewPerHost + 1);
  // The remote that the app server opened is the device's doing on its side.
  EXPECT_EQ(Agent().peer_descriptor_count({&device_.manager(), kConnectionId}), 1u);

  // Remotes that close give their descriptors back.
  for (const int fd : devices) EXPECT_EQ(LumoClose(fd), 0);
  EXPECT_TRUE(WaitUntil([&] { return Agent().peer_descriptor_count(honest) == 0; }));
}

}  // namespace
}  // namespace test
