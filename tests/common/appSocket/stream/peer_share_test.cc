#include <map>
#include <vector>

#include "common/appSocket/agent/lumo_socket_agent.h"
#include "support/setting.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

// The device's socket learns that its stream is gone, and sends no more.
bool FailsAsARefusedStream(int fd) {
  if (!WaitUntil([&] { return SocketOf(fd)->GetSocketStatus() == SOCKET_CLOSE_WAITING; })) {
    return false;
  }
  return LumoSend(fd, "lost", 4, 0) == -1 && errno == EPIPE;
}

// A second device, 10.0.0.2, reaches the same app server on other protocol threads.
class StreamPeerShare : public SocketTest {
 protected:
  static constexpr uint32_t kOtherId = 0x0A000002;

  SocketHost& other_ = SocketHost::Start(kOtherId, UE_CLIENT_MODE);
  SocketLink& other_link_ =
      SocketLink::Start(other_, server_, {.device_thread = 2, .server_thread = 3});
};

// Accepted sockets are the peers' doing, and take descriptors of the pool. Past their share a
// connection that holds more than its even part is refused, while another is still served, and the
// application's own sockets always get one.
TEST_F(StreamPeerShare, PastThePeersShareOnlyAConnectionBeyondItsPartIsRefused) {
  constexpr size_t kShare = 2 * PeerShare::kFewPerHost;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  const PeerConnection hostile{&server_.manager(), kConnectionId};
  const PeerConnection honest{&server_.manager(), other_link_.connection_id()};
  const uint64_t refused = Agent().peer_share_refusals();
  std::vector<int> accepted;
  for (size_t i = 0; i < kShare; ++i) accepted.push_back(Connect().accepted);
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), kShare);

  const int beyond = ConnectedSocket(device_, server_, kPort);
  EXPECT_TRUE(FailsAsARefusedStream(beyond));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 1);
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), kShare);

  // The other connection has its even part, half the share.
  for (size_t i = 0; i < kShare / 2; ++i) {
    const int client = ConnectedSocket(other_, server_, kPort);
    const int taken = AcceptFrom(listener());
    SendAll(client, "hello");
    EXPECT_EQ(ReceiveUpTo(taken, 5), "hello");
    accepted.push_back(taken);
  }
  EXPECT_EQ(Agent().peer_descriptor_count(honest), kShare / 2);
  const int also_beyond = ConnectedSocket(other_, server_, kPort);
  EXPECT_TRUE(FailsAsARefusedStream(also_beyond));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 2);

  // What the application opens itself is not the peers' doing.
  const int own = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  EXPECT_GT(own, 0);
  EXPECT_EQ(LumoClose(own), 0);

  // A connection that closes what it was given has its part again.
  for (const int fd : accepted) EXPECT_EQ(LumoClose(fd), 0);
  EXPECT_TRUE(WaitUntil([] { return Agent().peer_descriptor_count() == 0; }));
  const Pair again = Connect();
  SendAll(again.client, "again");
  EXPECT_EQ(ReceiveUpTo(again.accepted, 5), "again");
}

// Three connections: each past the share is held to its even part of it, and a share lowered at
// run time refuses every new peer socket of these connections, which hold more than a few, until
// enough have closed, while the application's own sockets still get descriptors.
TEST_F(StreamPeerShare, ThreeConnectionsPastTheShareAndAShareLoweredAtRunTime) {
  constexpr size_t kShare = 3 * PeerShare::kFewPerHost;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  SocketHost& third = SocketHost::Start(0x0A000003, UE_CLIENT_MODE);
  SocketLink& third_link =
      SocketLink::Start(third, server_, {.device_thread = 2, .server_thread = 1});
  listener();
  const uint64_t refused = Agent().peer_share_refusals();
  std::vector<int> accepted;
  // How many each connection is given before its next is refused: all of the share alone, then
  // below a half, then below a third.
  const struct {
    SocketHost* host;
    uint64_t connection_id;
    size_t given;
  } kConnections[] = {{&device_, kConnectionId, kShare},
                      {&other_, other_link_.connection_id(), kShare / 2},
                      {&third, third_link.connection_id(), kShare / 3}};
  for (const auto& c : kConnections) {
    SCOPED_TRACE(c.given);
    for (size_t i = 0; i < c.given; ++i) {
      ConnectedSocket(*c.host, server_, kPort);
      accepted.push_back(AcceptFrom(listener()));
    }
    EXPECT_TRUE(FailsAsARefusedStream(ConnectedSocket(*c.host, server_, kPort)));
    EXPECT_EQ(Agent().peer_descriptor_count({&server_.manager(), c.connection_id}), c.given);
  }
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 3);

  // Lowered below what peers hold: nobody that holds more than a few is given more.
  param_peer_socket_share.set(2);
  EXPECT_TRUE(FailsAsARefusedStream(ConnectedSocket(third, server_, kPort)));
  const int own = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  EXPECT_GT(own, 0);
  EXPECT_EQ(LumoClose(own), 0);
  // Until all but one have closed, below the new share.
  for (size_t i = 1; i < accepted.size(); ++i) EXPECT_EQ(LumoClose(accepted[i]), 0);
  ASSERT_TRUE(WaitUntil([] { return Agent().peer_descriptor_count() == 1; }));
  const int client = ConnectedSocket(third, server_, kPort);
  const int taken = AcceptFrom(listener());
  SendAll(client, "again");
  EXPECT_EQ(ReceiveUpTo(taken, 5), "again");
}

// An app server counts a device's connections as one peer, by the host id that each carries; a
// device's connection ids all carry its own, so it counts each connection to an app server apart.
TEST_F(StreamPeerShare, ADevicesConnectionsShareOnePartOnlyOnTheAppServer) {
  const uint64_t first = uint64_t{kOtherId} << 32 | 1;
  const uint64_t second = uint64_t{kOtherId} << 32 | 2;
  EXPECT_EQ(server_.manager().PeerOf(first), server_.manager().PeerOf(second));
  EXPECT_NE(server_.manager().PeerOf(first),
            server_.manager().PeerOf(uint64_t{kOtherId + 1} << 32));
  EXPECT_NE(other_.manager().PeerOf(first), other_.manager().PeerOf(second));
}

// Devices that each open as many streams as they may, in turn, on an app server of their own.
class PeerShareOfManyConnections : public testing::Test {
 protected:
  static constexpr uint16_t kPort = 80;
  static constexpr size_t kShare = 24;

  struct Peer {
    SocketLink* link;
    uint32_t host_id;
    uint32_t next_stream = 257;
    std::vector<uint32_t> streams;
  };

  // A connection of `host_id`'s, the `index`-th, to the app server.
  Peer Join(uint32_t host_id, int index) {
    SocketHost& host = HostOf(host_id);
    const uint64_t connection_id = uint64_t{host_id} << 32 | static_cast<uint32_t>(index + 1);
    SocketLink& link = SocketLink::Start(host, app_,
                                         {.connection_id = connection_id,
                                          .device_thread = index % kProtocolThreads,
                                          .server_thread = (index + 1) % kProtocolThreads,
                                          .host_tables = false});
    return {.link = &link, .host_id = host_id, .next_stream = 257, .streams = {}};
  }

  // Announces up to `count` streams, each by its record and then its first data, as a connect
  // does, and stops at the first that the app server refuses. Gives how many it took.
  size_t Open(Peer& peer, size_t count) {
    const PeerConnection connection{&app_.manager(), peer.link->connection_id()};
    const size_t held = Agent().peer_descriptor_count(connection);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t refused = Agent().peer_share_refusals();
      const uint32_t stream_id = peer.next_stream;
      peer.next_stream += 2;
      peer.link->device().Announce(
          {.protocol = net::kByteStreamProtocol,
           .connection_id = peer.link->connection_id(),
           .stream_id = stream_id,
           .source = SocketAddress(peer.host_id, static_cast<uint16_t>(4000 + i)).endpoint(),
           .destination = SocketAddress(app_.id(), kPort).endpoint(),
           .proxy = {}},
          "x");
      peer.streams.push_back(stream_id);
      const size_t taken = held + i + 1;
      EXPECT_TRUE(WaitUntil([&] {
        return Agent().peer_descriptor_count(connection) == taken ||
               Agent().peer_share_refusals() > refused;
      }));
      if (Agent().peer_descriptor_count(connection) != taken) break;
    }
    return Agent().peer_descriptor_count(connection) - held;
  }

  // The device's connection resets, and the app server gives back what the connection held. A
  // stream that carried a byte and closed before its accept would keep its socket until the
  // accept.
  void Leave(Peer& peer) {
    peer.link->Reconnect();
    peer.streams.clear();
    peer.next_stream = 257;
    const PeerConnection connection{&app_.manager(), peer.link->connection_id()};
    EXPECT_TRUE(WaitUntil([&] { return Agent().peer_descriptor_count(connection) == 0; }));
  }

  SocketHost& HostOf(uint32_t host_id) {
    auto [host, added] = hosts_.try_emplace(host_id, nullptr);
    if (added) host->second = &SocketHost::Start(host_id, UE_CLIENT_MODE);
    return *host->second;
  }

  SocketHost& app_ = SocketHost::Start(0x0B000005, APP_CLIENT_MODE);
  const int listener_ = ListeningSocket(app_, kPort);
  std::map<uint32_t, SocketHost*> hosts_;
  uint32_t next_host_ = 0x0A000100;
};

// Connections that each hold what they may (16 streams) of a share of 24 take more than twice the
// share: 16 and 12 while a part of the share is more than a few, then a few each. A later host is
// held to no less than a few, or its even part of the share where that is more, while descriptors
// that peers may take are free. One device's connections share one part, however many it opens.
TEST_F(PeerShareOfManyConnections, ALaterConnectionGetsItsEvenPartPastTwiceTheShare) {
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  constexpr size_t kHostile = 9;
  constexpr size_t kStreamLimit = 16;
  const struct {
    const char* story;
    bool one_device;
    bool first_leaves;  // Before the others come, and one more comes in its place.
    size_t hostile_hold, honest_gets;
  } kCases[] = {{"nine devices", false, false, 16 + 12 + 7 * 8, 8},
                {"one device with nine connections", true, false, kShare, kShare / 2},
                {"the first leaves while the others come", false, true, 12 + 12 + 7 * 8, 8}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.story);
    std::vector<Peer> hostile;
    const uint32_t one_device = next_host_++;
    for (size_t i = 0; i < kHostile + (c.first_leaves ? 1 : 0); ++i) {
      hostile.push_back(Join(c.one_device ? one_device : next_host_++, static_cast<int>(i)));
      Open(hostile.back(), kStreamLimit);
      if (c.first_leaves && i == 1) Leave(hostile.front());
    }
    EXPECT_EQ(Agent().peer_descriptor_count(), c.hostile_hold);
    if (c.one_device) {
      EXPECT_EQ(Agent().host_peer_descriptor_count(PeerHost{&app_.manager(), one_device}), kShare);
    }

    Peer honest = Join(next_host_++, 0);
    EXPECT_EQ(Open(honest, 100), c.honest_gets);
    EXPECT_LT(Agent().peer_descriptor_count(), Agent().peer_share().limit);

    for (Peer& peer : hostile) Leave(peer);
    Leave(honest);
    ASSERT_EQ(Agent().peer_descriptor_count(), 0u);
  }
}

// Honest crowds past the share, with most of the peers' part of the pool free: devices that each
// open a few sockets, one at a time in turn, all get them, whether a device opens them on one
// connection or on several, each on a protocol thread of its own.
TEST_F(PeerShareOfManyConnections, AnHonestCrowdGetsAFewSocketsEachWhileThePeersPartIsFree) {
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  const struct {
    size_t devices, connections_each, sockets_each;
  } kCases[] = {{kShare, 1, 2}, {kShare * 2 / 3, 1, 3}, {kShare / 2, 1, 4}, {kShare / 2, 2, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.devices << " devices, " << c.connections_each
                                    << " connections and " << c.sockets_each << " sockets each");
    const uint64_t refused = Agent().peer_share_refusals();
    std::vector<Peer> crowd;
    for (size_t d = 0; d < c.devices; ++d) {
      const uint32_t host_id = next_host_++;
      for (size_t i = 0; i < c.connections_each; ++i) {
        crowd.push_back(Join(host_id, static_cast<int>(i + d)));
      }
    }
    for (size_t round = 0; round < c.sockets_each; ++round) {
      for (Peer& peer : crowd) EXPECT_EQ(Open(peer, 1), 1u) << "round " << round;
    }
    EXPECT_EQ(Agent().peer_descriptor_count(), crowd.size() * c.sockets_each);
    EXPECT_EQ(Agent().peer_share_refusals(), refused);

    for (Peer& peer : crowd) Leave(peer);
    ASSERT_EQ(Agent().peer_descriptor_count(), 0u);
  }
}

// At the default share and pool: hostile hosts at the stream limit, honest crowds and the few that
// a host keeps from the peers' part.
TEST(PeerShare, PastTheShareGivesOnlyBelowAnEvenPartUntilThePeersPartIsSpent) {
  const PeerShare share{.share = 5'000, .limit = 15'000};
  const struct {
    size_t held, total, hosts;
    bool admitted;
  } kCases[] = {
      {0, 0, 0, true},
      {4'999, 4'999, 1, true},
      {5'000, 5'000, 1, false},  // Alone: all of the share.
      {2'499, 7'499, 2, true},
      {2'500, 7'500, 2, false},  // Two: half.
      // Hosts at the stream limit: the 27th is held to its part of the share, 186.
      {185, 10'285, 27, true},
      {186, 10'286, 27, false},
      {550, 10'100, 26, false},
      // A crowd, each host wanting a few more.
      {1, 5'000, 5'000, true},
      {1, 14'999, 7'500, true},
      {2, 10'000, 5'000, true},
      {3, 9'000, 3'000, true},
      {7, 13'999, 2'000, true},
      {8, 8'000, 1'000, false},   // More than a few only from the part of the share.
      {7, 14'000, 2'143, false},  // Nor beyond the even part of the peers' part.
      // Spent only at the limit.
      {0, 14'999, 100'000, true},
      {0, 15'000, 1, false},
      {1, 15'000, 15'000, false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(share.Admits(c.held, c.total, c.hosts), c.admitted)
        << c.held << " of " << c.total << " on " << c.hosts;
  }
}

// However many connections share, peers never take the application's quarter of the pool.
TEST(PeerShare, LeavesTheApplicationAQuarterOfThePoolWhateverTheSetting) {
  const size_t pool = Agent().descriptor_capacity();
  const struct {
    int setting;
    size_t share, limit;
  } kCases[] = {{8, 8, pool - pool / 4},
                {0, 0, 0},
                {-1, 0, 0},
                {1'000'000, pool - pool / 4, pool - pool / 4}};
  for (const auto& c : kCases) {
    const Setting setting(param_peer_socket_share, c.setting);
    EXPECT_EQ(Agent().peer_share().share, c.share) << c.setting;
    EXPECT_EQ(Agent().peer_share().limit, c.limit) << c.setting;
  }
}

}  // namespace
}  // namespace test
