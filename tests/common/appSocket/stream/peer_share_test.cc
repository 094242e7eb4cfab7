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
  constexpr size_t kShare = 8;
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
// run time refuses every new peer socket of these connections until enough have closed, while the
// application's own sockets still get descriptors.
TEST_F(StreamPeerShare, ThreeConnectionsPastTheShareAndAShareLoweredAtRunTime) {
  constexpr size_t kShare = 6;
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

  // Lowered below what peers hold: nobody is given more, whatever it holds.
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

// Connections that arrive in turn each take their even part at the time, and four of them fill
// twice the share. A connection that holds none is still given one, up to the application's
// quarter, and a hostile one that holds some is not.
TEST_F(StreamPeerShare, ConnectionsThatFillTwiceTheShareLeaveANewcomerItsDescriptor) {
  constexpr size_t kShare = 6;
  const Setting share(param_peer_socket_share, static_cast<int>(kShare));
  SocketHost& third = SocketHost::Start(0x0A000003, UE_CLIENT_MODE);
  SocketLink& third_link =
      SocketLink::Start(third, server_, {.device_thread = 2, .server_thread = 1});
  SocketHost& fourth = SocketHost::Start(0x0A000004, UE_CLIENT_MODE);
  SocketLink& fourth_link =
      SocketLink::Start(fourth, server_, {.device_thread = 3, .server_thread = 2});
  SocketHost& newcomer = SocketHost::Start(0x0A000005, UE_CLIENT_MODE);
  SocketLink& newcomer_link =
      SocketLink::Start(newcomer, server_, {.device_thread = 1, .server_thread = 3});
  listener();
  const uint64_t refused = Agent().peer_share_refusals();
  // All of the share alone, then below a half and a third, and the last up to twice the share:
  // 6 + 3 + 2 + 1.
  const struct {
    SocketHost* host;
    uint64_t connection_id;
    size_t given;
  } kHostile[] = {{&device_, kConnectionId, kShare},
                  {&other_, other_link_.connection_id(), kShare / 2},
                  {&third, third_link.connection_id(), kShare / 3},
                  {&fourth, fourth_link.connection_id(), 1}};
  for (const auto& c : kHostile) {
    SCOPED_TRACE(c.given);
    for (size_t i = 0; i < c.given; ++i) {
      ConnectedSocket(*c.host, server_, kPort);
      AcceptFrom(listener());
    }
    EXPECT_EQ(Agent().peer_descriptor_count({&server_.manager(), c.connection_id}), c.given);
  }
  ASSERT_EQ(Agent().peer_descriptor_count(), 2 * kShare);
  EXPECT_TRUE(FailsAsARefusedStream(ConnectedSocket(fourth, server_, kPort)));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 1);

  const PeerConnection served{&server_.manager(), newcomer_link.connection_id()};
  const int client = ConnectedSocket(newcomer, server_, kPort);
  ASSERT_TRUE(WaitUntil([&] {
    return Agent().peer_descriptor_count(served) == 1 ||
           SocketOf(client)->GetSocketStatus() == SOCKET_CLOSE_WAITING;
  }));
  ASSERT_EQ(Agent().peer_descriptor_count(served), 1u);
  const int taken = AcceptFrom(listener());
  SendAll(client, "served");
  EXPECT_EQ(ReceiveUpTo(taken, 6), "served");
  // Past twice the share a connection has one at most, and the hostile ones none more.
  EXPECT_TRUE(FailsAsARefusedStream(ConnectedSocket(newcomer, server_, kPort)));
  EXPECT_TRUE(FailsAsARefusedStream(ConnectedSocket(device_, server_, kPort)));
  EXPECT_EQ(Agent().peer_share_refusals(), refused + 3);
  const int own = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  EXPECT_GT(own, 0);
  EXPECT_EQ(LumoClose(own), 0);
}

TEST(PeerShare, PastTheShareGivesOnlyBelowAnEvenPartAndNeverPastTheCeiling) {
  const PeerShare share{.share = 8, .ceiling = 16, .limit = 20};
  const struct {
    size_t held, total, connections;
    bool admitted;
  } kCases[] = {
      {0, 0, 0, true},   {7, 7, 1, true},    {8, 8, 1, false},  // Alone: all of the share.
      {0, 8, 1, true},   {3, 11, 2, true},   {4, 12, 2, false},
      {8, 12, 2, false},  // Two: half.
      {1, 13, 3, true},  {2, 14, 3, true},   {3, 15, 3, false},
      {0, 15, 3, true},                       // Three: a third.
      {0, 12, 12, true}, {1, 12, 12, false},  // More than the share: one each, if it holds none.
      {1, 16, 4, false}, {5, 5, 3, true},  // Twice the share is the ceiling; below the share, any.
      {0, 16, 4, true},  {0, 19, 8, true},   {0, 20, 9, false},  // Past it one each, to the limit.
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(share.Admits(c.held, c.total, c.connections), c.admitted)
        << c.held << " of " << c.total << " on " << c.connections;
  }
}

// However many connections share, peers never take the application's quarter of the pool.
TEST(PeerShare, LeavesTheApplicationAQuarterOfThePoolWhateverTheSetting) {
  const size_t pool = Agent().descriptor_capacity();
  const struct {
    int setting;
    size_t share, ceiling, limit;
  } kCases[] = {{8, 8, 16, pool - pool / 4},
                {0, 0, 0, 0},
                {-1, 0, 0, 0},
                {1'000'000, pool - pool / 4, pool - pool / 4, pool - pool / 4}};
  for (const auto& c : kCases) {
    const Setting setting(param_peer_socket_share, c.setting);
    EXPECT_EQ(Agent().peer_share().share, c.share) << c.setting;
    EXPECT_EQ(Agent().peer_share().ceiling, c.ceiling) << c.setting;
    EXPECT_EQ(Agent().peer_share().limit, c.limit) << c.setting;
  }
}

}  // namespace
}  // namespace test
