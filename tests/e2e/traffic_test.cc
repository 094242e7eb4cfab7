// Hosts exchange traffic through the gateway, in fair weather and foul.

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <deque>

#include "support/gateway/gateway_test.h"

namespace test {
namespace {

// Each test starts a gateway, connects simulated devices to it, registers flows between them in a
// Traffic object, then alternates Send, which queues frames, with Carry, which runs until they
// have arrived or a given condition holds. Between those steps the tests disturb one thing:
// datagram loss, a stalled reader, new keys, a new port or a closed connection. The counts and
// host records in relay_ then show what the gateway told the relay. The last fixture starts the
// gateway with its relay switch instead, and takes a machine-wide turn first.
constexpr uint32_t kAlice = 0x105;
constexpr uint32_t kBob = 0x206;

struct Dialect {
  const char* name;
  int suite;
  net::QuicVersion version;
};
// googletest finds this by argument-dependent lookup, and PrintToStringParamName turns its output
// into the test's suffix, so names must be unique and hold only letters, digits and underscores.
void PrintTo(const Dialect& dialect, std::ostream* os) { *os << dialect.name; }

// Alice speaks the dialect under test, and Bob the usual one.
class TwoHosts : public GatewayTest, public testing::WithParamInterface<Dialect> {
 protected:
  void SetUp() override {
    relay_.SetRecordData(false);
    ASSERT_TRUE(StartGateway());
    traffic_.AddFlowsBetween(alice_, bob_);
  }

  // Stops at the first failure, so Bob does not try to connect when Alice could not.
  testing::AssertionResult ConnectBoth() {
    const testing::AssertionResult first = Connect(alice_);
    return first ? Connect(bob_) : first;
  }

  // Leaves the flows busy.
  testing::AssertionResult CarrySome() {
    // Counts from what has already arrived, so the helper can be called repeatedly: with 350
    // arrived, it returns at 550, and leftovers of an earlier call count too.
    const size_t goal = traffic_.arrived() + 200;
    traffic_.Send(100);
    return Carry(traffic_, [&] { return traffic_.arrived() >= goal; });
  }

  // Runs during construction, before SetUp starts the gateway; googletest sets the parameter
  // before it constructs the fixture, so GetParam() is valid here.
  TestDevice& alice_ = AddKnownDevice({.host = kAlice,
                                       .word = 7,
                                       .version = GetParam().version,
                                       .suite = GetParam().suite,
                                       .keys = KeysOfHost(kAlice)});
  TestDevice& bob_ = AddKnownDevice({.host = kBob, .keys = KeysOfHost(kBob)});
  Traffic traffic_;
};

INSTANTIATE_TEST_SUITE_P(, TwoHosts,
                         testing::Values(Dialect{"AesQ025", 1, net::QUIC_VERSION_25},
                                         Dialect{"AesQ024", 1, net::QUIC_VERSION_24},
                                         Dialect{"Sm4Q025", 3, net::QUIC_VERSION_25},
                                         Dialect{"Sm4Q024", 3, net::QUIC_VERSION_24}),
                         testing::PrintToStringParamName());

TEST_P(TwoHosts, ExchangeFramesAndIndicationsAndLeave) {
  ASSERT_TRUE(ConnectBoth());
  EXPECT_EQ(alice_.answer()->packet_number, 400'001u);
  traffic_.Send(400);
  ASSERT_TRUE(Carry(traffic_));

  // The one frame that the two versions write differently.
  alice_.Write(301, "abandoned");
  alice_.Reset(301);
  // Traffic after the reset shows that the connection survived that frame.
  traffic_.Send(10);
  ASSERT_TRUE(Carry(traffic_));

  alice_.Close();
  // Bob's registration is checked only once Alice's removal has reached the relay; any earlier,
  // the check would prove little.
  ASSERT_TRUE(AwaitAtRelay(relay_type::kUnregister, kAlice));
  EXPECT_TRUE(relay_.IsRegistered(kBob));
}

TEST_P(TwoHosts, LoseNothingWhenOneDatagramInTwentyIsLostEachWay) {
  // Set before connecting, so that the handshakes suffer the loss too.
  alice_.SetLoss(5, 5);
  bob_.SetLoss(5, 5);
  ASSERT_TRUE(ConnectBoth());
  ASSERT_TRUE(CarrySome());

  alice_.RotateKeys();
  traffic_.Send(200);
  ASSERT_TRUE(Carry(traffic_));
  EXPECT_TRUE(AwaitAtRelay(relay_type::kSetKey, kAlice));
}

TEST_P(TwoHosts, LoseNothingWhileAReaderStalls) {
  ASSERT_TRUE(ConnectBoth());
  ASSERT_TRUE(CarrySome());

  alice_.SetReading(false);
  traffic_.Send(400);
  ASSERT_TRUE(Carry(traffic_, [&] { return traffic_.AllAtGateway(); }));
  // Proves that the stall really held something back; otherwise the test could pass without
  // exercising it.
  EXPECT_FALSE(traffic_.AllArrived());

  alice_.SetReading(true);
  EXPECT_TRUE(Carry(traffic_));
}

TEST_P(TwoHosts, LoseNothingAcrossKeyRotations) {
  ASSERT_TRUE(ConnectBoth());
  for (size_t round = 1; round <= 3; ++round) {
    // A copy, so that it keeps the old keys whatever the rotation does to the device's options.
    const DeviceKeys before = alice_.options().keys;
    ASSERT_TRUE(CarrySome());
    alice_.RotateKeys();
    // The count runs over the whole test, so the third round waits for exactly 3.
    ASSERT_TRUE(Carry(traffic_, [&] { return relay_.Count(relay_type::kSetKey) == round; }));

    const DeviceKeys& after = alice_.options().keys;
    const RelayHost stored = relay_.Host(kAlice);
    EXPECT_NE(after.transport, before.transport);
    // Once the key is set, the relay's old_ fields hold the keys now in use, hence the comparison
    // with the new ones.
    EXPECT_EQ(stored.old_transport_key, after.transport);
    EXPECT_EQ(stored.old_auth_key, after.auth);
    EXPECT_EQ(relay_.Count(relay_type::kAddKey), round);
  }
  traffic_.Send(50);
  EXPECT_TRUE(Carry(traffic_));
}

TEST_P(TwoHosts, LoseNothingWhenOneChangesItsPort) {
  ASSERT_TRUE(ConnectBoth());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(CarrySome());
    alice_.ChangePort();
  }
  ASSERT_TRUE(Carry(traffic_));
  // The one query belongs to the first connection; changing ports must not cause another.
  EXPECT_EQ(relay_.Count(relay_type::kQuery, kAlice), 1u);
}

using ManyHosts = GatewayTest;

TEST_F(ManyHosts, BehindOneAddressEachGetTheirOwnTraffic) {
  relay_.SetRecordData(false);
  ASSERT_TRUE(StartGateway());
  // Declared before the devices that point to it, so that it is destroyed after them.
  DeviceSocket socket(loop_, DeviceSocket::Sending::kBatched);
  // A deque leaves existing elements in place as it grows, so devices already connecting keep
  // their addresses.
  std::deque<TestDevice> hosts;
  for (uint32_t host = 1; host <= 100; ++host) {
    hosts
        .emplace_back(loop_, gateway_.port(), DeviceOptions{.host = host, .shared_socket = &socket})
        .Connect();
  }
  const auto in = [&](const TestDevice& device) {
    return device.connected() && relay_.IsRegistered(device.host());
  };
  // The message is built only if the wait fails, and lists just the hosts that are not ready.
  ASSERT_TRUE(Await([&] { return std::ranges::all_of(hosts, in); })) << [&] {
    std::string missing = ", missing:";
    for (const TestDevice& device : hosts) {
      if (in(device)) continue;
      missing +=
          " host " + std::to_string(device.host()) +
          (device.answer() ? device.connected() ? " connected" : " refused" : " unanswered") +
          " queried " + std::to_string(relay_.Count(relay_type::kQuery, device.host())) +
          " registering " + std::to_string(relay_.Count(relay_type::kRegister, device.host())) +
          (relay_.IsRegistered(device.host()) ? " registered;" : ";");
    }
    return missing;
  }();

  Traffic ring;
  // Each host sends to the next and the last wraps round: index 99 sends to index 0, so host 100
  // sends to host 1.
  for (size_t i = 0; i < hosts.size(); ++i) {
    ring.AddFlow(hosts[i], hosts[(i + 1) % hosts.size()], stream_id::kStreamUp);
  }
  ring.Send(20);
  EXPECT_TRUE(Carry(ring));
}

// The simulator's port follows from the user id, so one test on the machine has it at a time.
base::ScopedFD AwaitTurnAtSimulatorPort() {
  base::ScopedFD lock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The leading zero byte puts the name in Linux's abstract namespace: bind fails while another
  // socket holds it, and the kernel frees it when the last descriptor closes, even after a crash.
  // The caller must therefore keep the returned descriptor open for as long as it needs the port.
  sockaddr_un name = {.sun_family = AF_UNIX, .sun_path = "\0fenrow-test-simulator-port"};
  const auto take = [&] {
    return bind(lock.get(), reinterpret_cast<sockaddr*>(&name), sizeof name) == 0;
  };
  EXPECT_TRUE(WaitUntil(take, 4 * kPatience));
  return lock;
}

class RelaySwitch : public GatewayTest {
 protected:
  // A destructor's body runs before members are destroyed, so the gateway is gone before turn_
  // lets the next test in.
  ~RelaySwitch() override { gateway_.Kill(); }

  const base::ScopedFD turn_ = AwaitTurnAtSimulatorPort();
};

TEST_F(RelaySwitch, CarriesMegabytesToAReaderThatStallsBehindItsWindow) {
  ASSERT_TRUE(gateway_.Start({.switches = {"--relay"}}));
  TestDevice& alice = AddDevice({.host = kAlice});
  TestDevice& bob = AddDevice({.host = kBob, .windows_grow = false});
  for (TestDevice* device : {&alice, &bob}) {
    device->Connect();
    ASSERT_TRUE(Await([&] { return device->connected(); }));
    // A frame to itself comes back once the simulator routes to the host.
    Traffic echo;
    echo.AddFlow(*device, *device, stream_id::kStreamUp);
    echo.Send(1);
    ASSERT_TRUE(Carry(echo));
  }

  Traffic traffic;
  for (uint32_t stream : {stream_id::kStreamUp, stream_id::kDatagramUp}) {
    traffic.AddFlow(alice, bob, stream);
    traffic.AddFlow(bob, alice, stream);
  }
  for (int round = 0; round < 2; ++round) {
    bob.SetReading(false);
    traffic.Send(600);
    // Waits until the whole backlog is at the gateway before Bob reads again; the second round
    // repeats the stall on a connection that has already drained one.
    ASSERT_TRUE(Carry(traffic, [&] { return traffic.AllAtGateway(); }));
    bob.SetReading(true);
    ASSERT_TRUE(Carry(traffic));
  }
  EXPECT_GT(traffic.bytes_arrived(), 6'000'000u);
}

}  // namespace
}  // namespace test
