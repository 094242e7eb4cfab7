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

// Accepted sockets are the peers' doing, and take descriptors of the pool. Past twice their share a
// connection that holds more than a few is refused, while another still gets its first few, and
// the application's own sockets always get one.
TEST_F(StreamPeerShare, PastTwiceThePeersShareOnlyAHostsFirstFewAreServed) {
  constexpr size_t kShare = 2 * PeerShare::kFewPerHost;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  const PeerConnection hostile{&server_.manager(), kConnectionId};
  const PeerConnection honest{&server_.manager(), other_link_.connection_id()};
  const uint64_t refused = Agent().peer_share_refusals();
  std::vector<int> accepted;
  for (size_t i = 0; i < 2 * kShare; ++i) accepted.push_back(Connect().accepted);
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), 2 * kShare);

  const int beyond = ConnectedSocket(device_, server_, kPort);
  EXPECT_TRUE(FailsAsARefusedStream(beyond));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 1);
  EXPECT_EQ(Agent().peer_descriptor_count(hostile), 2 * kShare);

  // The other connection has its first few.
  for (size_t i = 0; i < PeerShare::kFewPerHost; ++i) {
    const int client = ConnectedSocket(other_, server_, kPort);
    const int taken = AcceptFrom(listener());
    SendAll(client, "hello");
    EXPECT_EQ(ReceiveUpTo(taken, 5), "hello");
    accepted.push_back(taken);
  }
  EXPECT_EQ(Agent().peer_descriptor_count(honest), PeerShare::kFewPerHost);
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

// Three connections: the first alone gets twice the share, the others their first few, and a share
// lowered at run time refuses every new peer socket of these connections, which hold more than a
// few, until enough have closed, while the application's own sockets still get descriptors.
TEST_F(StreamPeerShare, ThreeConnectionsPastTheShareAndAShareLoweredAtRunTime) {
  constexpr size_t kShare = 3 * PeerShare::kFewPerHost;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  SocketHost& third = SocketHost::Start(0x0A000003, UE_CLIENT_MODE);
  SocketLink& third_link =
      SocketLink::Start(third, server_, {.device_thread = 2, .server_thread = 1});
  listener();
  const uint64_t refused = Agent().peer_share_refusals();
  std::vector<int> accepted;
  // How many each connection is given before its next is refused: twice the share alone, then the
  // first few.
  const struct {
    SocketHost* host;
    uint64_t connection_id;
    size_t given;
  } kConnections[] = {{&device_, kConnectionId, 2 * kShare},
                      {&other_, other_link_.connection_id(), PeerShare::kFewPerHost},
                      {&third, third_link.connection_id(), PeerShare::kFewPerHost}};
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

// Connections that each want 16 streams of a share of 24 take them up to twice the share, then a
// few each. A later host still gets its first few while descriptors that peers may take are free.
// One device's connections share one part, however many it opens.
TEST_F(PeerShareOfManyConnections, ALaterConnectionGetsItsFirstFewPastTwiceTheShare) {
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  constexpr size_t kHostile = 9;
  constexpr size_t kStreamLimit = 16;
  const struct {
    const char* story;
    bool one_device;
    bool first_leaves;  // Before the others come, and one more comes in its place.
    size_t hostile_hold, honest_gets;
  } kCases[] = {{"nine devices", false, false, 3 * 16 + 6 * 8, 8},
                {"one device with nine connections", true, false, 2 * kShare, 8},
                {"the first leaves while the others come", false, true, 3 * 16 + 6 * 8, 8}};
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
      EXPECT_EQ(Agent().host_peer_descriptor_count(PeerHost{&app_.manager(), one_device}),
                2 * kShare);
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

// At the default share, 60 devices that open 100 streams each, in turn, to one app server all get
// them, with what the app server's pool holds for peers counted from the sockets it made.
TEST_F(PeerShareOfManyConnections, SixtyDevicesOfAHundredStreamsEachAtTheDefaultShare) {
  constexpr size_t kDevices = 60;
  constexpr size_t kStreams = 100;
  ASSERT_EQ(Agent().peer_share().share, 5'000u);
  std::vector<Peer> crowd;
  for (size_t d = 0; d < kDevices; ++d) crowd.push_back(Join(next_host_++, static_cast<int>(d)));
  for (size_t round = 0; round < kStreams; ++round) {
    for (Peer& peer : crowd) ASSERT_EQ(Open(peer, 1), 1u) << "round " << round;
  }
  EXPECT_EQ(Agent().peer_descriptor_count(), kDevices * kStreams);
  EXPECT_EQ(Agent().peer_share_refusals(), 0u);
  for (Peer& peer : crowd) Leave(peer);
  EXPECT_EQ(Agent().peer_descriptor_count(), 0u);
}

// Crowds of hosts that ask the real pool, at the programs' default share and pool, for descriptors
// one at a time: in turn (one each, round after round, as devices that connect at the same time) or
// one host after another. Every host asks for all it wants, refused or not. What each crowd is
// given, and what the pool says that peers hold, has left and refused, must agree with what was
// taken. The stories run one after another on one pool, which hands out what earlier ones gave
// back.
class PeerShareOfThePool : public testing::Test {
 protected:
  enum class Order { kInTurn, kOneAfterAnother, kLeave };
  struct Crowd {
    Order order;
    size_t hosts, wants;  // For kLeave: `hosts` is the crowd, counted from 0, that leaves.
    size_t given;
  };

  // Gives what the crowd was given.
  size_t Ask(const Crowd& crowd) {
    std::vector<std::vector<int>>& held = crowds_.emplace_back(crowd.hosts);
    const uint32_t first = next_host_;
    next_host_ += static_cast<uint32_t>(crowd.hosts);
    const auto ask = [&](size_t host) {
      const uint32_t id = first + static_cast<uint32_t>(host);
      const PeerDescriptor taken = pool_.TakeForPeer(
          {.manager = this, .connection_id = uint64_t{id} << 32 | 1, .peer = id}, share_);
      if (taken.fd > 0) {
        held[host].push_back(taken.fd);
      } else {
        EXPECT_TRUE(taken.beyond_share);
        ++refused_;
      }
    };
    if (crowd.order == Order::kInTurn) {
      for (size_t round = 0; round < crowd.wants; ++round) {
        for (size_t host = 0; host < crowd.hosts; ++host) ask(host);
      }
    } else {
      for (size_t host = 0; host < crowd.hosts; ++host) {
        for (size_t i = 0; i < crowd.wants; ++i) ask(host);
      }
    }
    return Held(held);
  }

  void Leave(size_t crowd) {
    for (std::vector<int>& host : crowds_.at(crowd)) {
      for (const int fd : host) pool_.GiveBack(fd);
      host.clear();
    }
  }

  static size_t Held(const std::vector<std::vector<int>>& crowd) {
    size_t held = 0;
    for (const auto& host : crowd) held += host.size();
    return held;
  }

  size_t HeldByAll() const {
    size_t held = 0;
    for (const auto& crowd : crowds_) held += Held(crowd);
    return held;
  }

  const PeerShare share_ = Agent().peer_share();
  DescriptorPool pool_{1, static_cast<int>(Agent().descriptor_capacity()) + 1};
  std::vector<std::vector<std::vector<int>>> crowds_;
  uint32_t next_host_ = 1;
  uint64_t refused_ = 0;
};

// Past the share a host keeps its first 8 while the peers' part of the pool is not spent, and more
// only below its even part of that part and while peers hold less than twice the share; the rest,
// 5,000 at the defaults, is kept for hosts' first 8. Honest crowds are served in full, hostile
// hosts at the stream limit stop at 10,000, and spending the reserve takes 715 hosts that each
// hold 7.
TEST_F(PeerShareOfThePool, ServesHonestCrowdsInFullAndKeepsAReserveForEachHostsFirstFew) {
  ASSERT_EQ(share_.share, 5'000u);
  ASSERT_EQ(share_.limit, 15'000u);
  ASSERT_EQ(pool_.capacity(), 20'000u);
  using enum Order;
  const struct {
    const char* story;
    std::vector<Crowd> crowds;
  } kStories[] = {
      {"1,000 devices of 9 each", {{kInTurn, 1'000, 9, 9'000}}},
      {"600 devices of 10 each", {{kInTurn, 600, 10, 6'000}}},
      {"300 devices of 20 each", {{kInTurn, 300, 20, 6'000}}},
      {"60 devices of 100 streams each", {{kInTurn, 60, 100, 6'000}}},
      {"60 devices of 100 streams, one after another", {{kOneAfterAnother, 60, 100, 6'000}}},
      {"5,000 devices of 3 each", {{kInTurn, 5'000, 3, 15'000}}},
      {"7,500 devices of 2 each", {{kInTurn, 7'500, 2, 15'000}}},
      // The largest crowd of more than a few each that is served in full; a newcomer then gets its
      // first 8 from the reserve and no more.
      {"1,000 devices of 10 each, then one of 9",
       {{kInTurn, 1'000, 10, 10'000}, {kOneAfterAnother, 1, 9, 8}}},
      {"1,000 devices of 11 each", {{kInTurn, 1'000, 11, 10'000}}},
      // Hostile hosts at the stream limit (550) take 550 each up to 10,000.
      {"hosts at the stream limit, then a newcomer",
       {{kOneAfterAnother, 19, 550, 10'000}, {kOneAfterAnother, 1, 9, 8}}},
      {"hosts at the stream limit, then 715 of 7 spend the reserve",
       {{kOneAfterAnother, 19, 550, 10'000},
        {kInTurn, 715, 7, 5'000},
        {kOneAfterAnother, 1, 1, 0}}},
      // One host alone, however many connections it opens.
      {"one host alone, then a newcomer",
       {{kOneAfterAnother, 1, 15'000, 10'000}, {kOneAfterAnother, 1, 9, 8}}},
      // Its even part of the peers' part: a third of 15,000 once three hosts hold 8 or more.
      {"two hosts of 8, then one that wants 6,000",
       {{kOneAfterAnother, 2, 8, 16}, {kOneAfterAnother, 1, 6'000, 5'000}}},
      // Hosts that hold fewer than 8 take nothing from the even part of those that hold more.
      {"2,000 devices of 3, then one of 20 and one of 100",
       {{kInTurn, 2'000, 3, 6'000},
        {kOneAfterAnother, 1, 20, 20},
        {kOneAfterAnother, 1, 100, 100}}},
      // What hosts give back is free again for others, past the share as below it.
      {"hosts at the stream limit leave, then 1,000 devices of 9 each",
       {{kOneAfterAnother, 19, 550, 10'000},
        {kOneAfterAnother, 1, 9, 8},
        {kLeave, 0, 0, 0},
        {kInTurn, 1'000, 9, 9'000}}},
  };
  for (const auto& story : kStories) {
    SCOPED_TRACE(story.story);
    for (const Crowd& crowd : story.crowds) {
      if (crowd.order == kLeave) {
        Leave(crowd.hosts);
      } else {
        EXPECT_EQ(Ask(crowd), crowd.given) << crowd.hosts << " hosts of " << crowd.wants;
      }
      EXPECT_EQ(pool_.peer_total(), HeldByAll());
      EXPECT_EQ(pool_.size(), pool_.capacity() - HeldByAll());
      EXPECT_EQ(pool_.peer_refusals(), refused_);
    }
    for (size_t crowd = 0; crowd < crowds_.size(); ++crowd) Leave(crowd);
    EXPECT_EQ(pool_.peer_total(), 0u);
    crowds_.clear();
  }
}

// The edges of the rule, at the default share and pool and at shares below and above them.
TEST(PeerShare, PastTheShareGivesMoreThanAFewOnlyBelowAnEvenPartAndTwiceTheShare) {
  const struct {
    size_t share, held, total, hosts;
    bool admitted;
  } kCases[] = {
      {5'000, 0, 0, 0, true},
      {5'000, 4'999, 4'999, 1, true},
      // Alone, up to twice the share.
      {5'000, 5'000, 5'000, 1, true},
      {5'000, 9'999, 9'999, 1, true},
      {5'000, 10'000, 10'000, 1, false},
      // Three hosts: a third of the peers' part each.
      {5'000, 4'999, 9'000, 3, true},
      {5'000, 5'000, 9'000, 3, false},
      // More than a few only below twice the share; the first few until the peers' part is spent.
      {5'000, 8, 9'999, 1'000, true},
      {5'000, 8, 10'000, 1'000, false},
      {5'000, 7, 14'999, 2'143, true},
      {5'000, 0, 14'999, 100'000, true},
      {5'000, 7, 15'000, 2'143, false},
      {5'000, 0, 15'000, 1, false},
      // A small share keeps more than a few small; a large one reaches the peers' part itself.
      {16, 16, 31, 1, true},
      {16, 16, 32, 1, false},
      {16, 7, 32, 2, true},
      {12'000, 8, 14'999, 2, true},
      {12'000, 7'500, 14'999, 2, false},
  };
  for (const auto& c : kCases) {
    const PeerShare share{.share = c.share, .limit = 15'000};
    EXPECT_EQ(share.Admits(c.held, c.total, c.hosts), c.admitted)
        << c.held << " of " << c.total << " on " << c.hosts << " with a share of " << c.share;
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
