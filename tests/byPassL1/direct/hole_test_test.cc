// The bypass engine's hole tests and direct data path, against peers played by the test's sockets.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/byte_io.h"
#include "base/strings/stringprintf.h"
#include "byPassL1/orvel_layer_one_direct_connection.h"
#include "common/util/module_threads.h"
#include "common/util/parameters.h"
#include "peer_socket.h"
#include "support/child_process.h"
#include "support/descriptors.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using test::Loopback;
using test::PeerSocket;
using testing::Each;
using testing::ElementsAre;
using testing::IsEmpty;
using Cfg = LayerOneDirectConnectCfg;

constexpr int kFd = 100001;
constexpr uint64_t kConnection = 0x0000'0105'0000'0002;

Cfg Nat(int nat_type, net::IPEndPoint local, net::IPEndPoint real) {
  return {.can_bypass = true,
          .nat_type = nat_type,
          .self_local_address = local,
          .self_real_address = real};
}

// This host: local 127.0.0.1 with a kernel-chosen port, public 127.0.0.1 too.
Cfg Self(int nat_type = 1, uint16_t port = 0) {
  return Nat(nat_type, Loopback(1, port), Loopback(1, port));
}

// Where the test's peer is reached: public `real`, and local on another address.
Cfg Peer(int nat_type, const net::IPEndPoint& real) {
  return Nat(nat_type, Loopback(8, real.port()), real);
}

std::string Probe(int port, const std::string& from) {
  return base::StringPrintf("port=%d ,send from %s", port, from.c_str()) + '\0';
}

// A layer-2 packet of `size` bytes with the connection id behind the flags.
std::string LayerTwoPacket(uint64_t connection_id, size_t size) {
  std::string packet(size, 'p');
  std::array<uint8_t, 8> id;
  base::LittleEndianWriter(id).Write<uint64_t>(connection_id);
  packet.replace(1, id.size(), base::AsChars(id).data(), id.size());
  return packet;
}

struct NoConnection final : LayerOneDirectConnectVisitorInterface {
  void OnNATNewHoleDone(Cfg) override {}
  void OnHoleTestDone(HoleTestResult) override {}
  int GetSocketFd() const override { return kFd; }
};

// The layer-2 packet port's part: it only notes what the engine reports.
class Port final : public LayerOneByPassVisitorInterface {
 public:
  struct Test {
    int fd;
    HoleTestResult result;
    std::chrono::steady_clock::time_point at;
  };

  void OnNATNewHoleDone(int, LayerOneDirectConnectVisitorInterface*, Cfg) override {}
  void OnHoleTestDone(int fd, LayerOneDirectConnectVisitorInterface*,
                      HoleTestResult result) override {
    tests.Add({fd, result, std::chrono::steady_clock::now()});
  }
  void OnL2ByPassDataIn(int fd, L2PacketList packets) override {
    EXPECT_EQ(fd, kFd);
    batches.Add(packets.size());
    for (const auto& packet : packets) {
      EXPECT_EQ(packet->data, packet->buffer());
      EXPECT_EQ(packet->total_length, packet->length);
      data.Add(std::string(packet->buffer(), packet->length));
    }
    std::shared_future<void> held;
    {
      std::lock_guard lock(hold_lock_);
      held = std::exchange(hold_, {});
    }
    if (held.valid()) held.wait();
  }

  // The next hand-over returns only once `released` is ready.
  void HoldNext(std::shared_future<void> released) {
    std::lock_guard lock(hold_lock_);
    hold_ = std::move(released);
  }

  test::Collector<Test> tests;
  test::Collector<std::string> data;
  test::Collector<size_t> batches;

 private:
  std::mutex hold_lock_;
  std::shared_future<void> hold_;
};

class HoleTest : public testing::Test {
 protected:
  HoleTest() {
    logging::SetMinLogLevel(logging::kWarning);
    tesk_module_thread_init();
    engine_->SetVistor(&port_);
  }

  // The outcome of the only test, once it is reported.
  HoleTestResult Outcome(int fd = kFd) {
    const std::vector<Port::Test> tests = port_.tests.Await(1);
    EXPECT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests.at(0).fd, fd);
    return tests.at(0).result;
  }

  // The end point of the engine's direct socket, as the first probe shows it.
  net::IPEndPoint EngineSocket(const PeerSocket& peer) {
    const std::optional<PeerSocket::Datagram> probe = peer.Receive(test::kPatience.count() * 1000);
    EXPECT_TRUE(probe);
    return probe ? probe->source : net::IPEndPoint();
  }

  Port port_;
  NoConnection connection_;
  const std::shared_ptr<OrvelLayerOneDirectConnection> engine_ =
      std::make_shared<OrvelLayerOneDirectConnection>();
};

TEST_F(HoleTest, ProbesAStablePeerUntilItAnswersAndLearnsWhereItSendsFrom) {
  const PeerSocket probed(Loopback(2, 0));
  // It answers from another port, as a NAT may.
  const PeerSocket answering(Loopback(2, 0));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_->StartHoleTest(kFd, &connection_, 1, Self(), Peer(2, probed.address())));

  std::vector<std::string> probes;
  net::IPEndPoint engine;
  while (probes.size() < 3) {
    const std::optional<PeerSocket::Datagram> probe = probed.Receive(5000);
    ASSERT_TRUE(probe);
    probes.push_back(probe->bytes);
    engine = probe->source;
  }
  EXPECT_THAT(probes, Each(Probe(probed.address().port(), "127.0.0.1:0")));
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));
  answering.SendTo(engine, "hello");
  const std::optional<PeerSocket::Datagram> echo = answering.Receive(5000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->bytes, "hello");

  const HoleTestResult result = Outcome();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.rx_count, 1u);
  // No burst after the answer, but one may have been on its way.
  const size_t sent = probes.size() + probed.Drain().size();
  EXPECT_EQ(result.send_count, sent);
  EXPECT_LE(sent, probes.size() + 1);

  EXPECT_EQ(
      engine_->send_socket_data(kFd, kPriorityStreamData, "data", 4, {}, probed.address(), {}), 4);
  const std::optional<PeerSocket::Datagram> data = answering.Receive(5000);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, "data");
  EXPECT_THAT(probed.Drain(), IsEmpty());
}

TEST_F(HoleTest, ProbesTwentyOnePortsOfAPeerThatChangesPorts) {
  const uint16_t first = test::FreePortRange(3, 21);
  ASSERT_NE(first, 0);
  std::vector<std::unique_ptr<PeerSocket>> ports;
  for (int i = 0; i <= 20; ++i) {
    ports.push_back(std::make_unique<PeerSocket>(Loopback(3, static_cast<uint16_t>(first + i))));
  }
  const PeerSocket beyond(Loopback(3, static_cast<uint16_t>(first + 21)));
  // Its own NAT changes ports too, so it binds no port of its own.
  const uint16_t own_port = test::FreePort();
  engine_->StartHoleTest(kFd, &connection_, 1, Self(4, own_port), Peer(4, ports[0]->address()));

  const HoleTestResult result = Outcome();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.rx_count, 0u);
  EXPECT_GE(result.send_count, 5u);
  for (int i = 0; i <= 20; ++i) {
    std::vector<std::string> probes;
    for (const PeerSocket::Datagram& datagram : ports[i]->Drain()) {
      probes.push_back(datagram.bytes);
      EXPECT_NE(datagram.source.port(), own_port);
    }
    EXPECT_EQ(probes.size(), result.send_count) << i;
    EXPECT_THAT(probes, Each(Probe(first + i, "127.0.0.1:0")));
  }
  EXPECT_THAT(beyond.Drain(), IsEmpty());
}

TEST_F(HoleTest, EndsTheBurstAtTheLastPort) {
  std::vector<std::unique_ptr<PeerSocket>> ports;
  for (int port = 65530; port <= 65535; ++port) {
    ports.push_back(std::make_unique<PeerSocket>(Loopback(3, static_cast<uint16_t>(port))));
  }
  // A test of no seconds ends at the monitor's first tick.
  engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(3, ports[0]->address()));
  EXPECT_EQ(Outcome().send_count, 1u);
  for (const auto& port : ports) EXPECT_EQ(port->Drain().size(), 1u);
}

TEST_F(HoleTest, ProbesTheLocalAddressOfAPeerBehindTheSamePublicAddress) {
  const PeerSocket local(Loopback(4, 0));
  const PeerSocket public_side(Loopback(1, 0));
  engine_->StartHoleTest(kFd, &connection_, 0, Self(2),
                         Nat(2, local.address(), public_side.address()));
  EXPECT_EQ(Outcome().send_count, 1u);
  ASSERT_EQ(local.Drain().size(), 1u);
  EXPECT_THAT(public_side.Drain(), IsEmpty());
}

TEST_F(HoleTest, EchoesTenDatagramsOfThePeerAndNothingOfStrangers) {
  const PeerSocket peer(Loopback(2, 0));
  const PeerSocket stranger(Loopback(5, 0));
  engine_->StartHoleTest(kFd, &connection_, 1, Self(), Peer(1, peer.address()));
  const net::IPEndPoint engine = EngineSocket(peer);
  // Before anything came from the peer, sends go nowhere and still count.
  EXPECT_EQ(engine_->send_socket_data(kFd, kPriorityStreamData, "early", 5, {}, {}, {}), 5);
  EXPECT_EQ(engine_->send_socket_data(kFd + 1, kPriorityStreamData, "x", 1, {}, {}, {}), -1);

  stranger.SendTo(engine, "first");
  // Neither an empty datagram nor one without a zero byte stalls the drain.
  peer.SendTo(engine, "");
  peer.SendTo(engine, std::string(udpPacket::kBufferSize, 'A'));
  for (int i = 0; i < 10; ++i) peer.SendTo(engine, "echo " + std::to_string(i));

  std::vector<std::string> echoes;
  while (echoes.size() < 10) {
    const std::optional<PeerSocket::Datagram> echo = peer.Receive(5000);
    ASSERT_TRUE(echo);
    if (echo->bytes.starts_with("port=")) continue;
    echoes.push_back(echo->bytes.size() > 100 ? "long" : echo->bytes);
  }
  EXPECT_EQ(echoes.front(), "long");
  EXPECT_EQ(echoes.back(), "echo 8");
  const HoleTestResult result = Outcome();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.rx_count, 11u);
  for (const PeerSocket::Datagram& late : peer.Drain()) {
    EXPECT_TRUE(late.bytes.starts_with("port=")) << late.bytes;
  }
  EXPECT_THAT(stranger.Drain(), IsEmpty());

  // The stranger came first, yet the peer's address was learned.
  engine_->send_socket_data(kFd, kPriorityStreamData, "data", 4, {}, stranger.address(), {});
  const std::optional<PeerSocket::Datagram> data = peer.Receive(5000);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->bytes, "data");
  EXPECT_THAT(stranger.Drain(), IsEmpty());
}

TEST_F(HoleTest, LogsOnlyThePrintableTextOfADatagram) {
  const PeerSocket peer(Loopback(2, 0));
  engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(1, peer.address()));
  const net::IPEndPoint engine = EngineSocket(peer);
  const test::LogCapture log;
  logging::SetMinLogLevel(logging::kInfo);
  peer.SendTo(engine, std::string("ab\x01\\c\0secret\0", 13));
  // Its echo follows the line.
  std::optional<PeerSocket::Datagram> echo;
  while ((echo = peer.Receive(5000)) && echo->bytes.starts_with("port=")) {
  }
  ASSERT_TRUE(echo);
  logging::SetMinLogLevel(logging::kWarning);
  EXPECT_EQ(log.Count("received udp hole data=ab\\x01\\x5cc from 127.0.0.2:"), 1);
  EXPECT_EQ(log.Count("secret"), 0);
  Outcome();
}

TEST_F(HoleTest, HandsOnOnlyPacketsOfItsConnectionOnceReceiving) {
  const PeerSocket peer(Loopback(2, 0));
  engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(1, peer.address()));
  const net::IPEndPoint engine = EngineSocket(peer);
  Outcome();
  EXPECT_FALSE(engine_->CanByPassRxData(kFd));
  engine_->EnableSocketRx(kFd, kConnection);
  EXPECT_TRUE(engine_->CanByPassRxData(kFd));
  // The peer was never heard, so sending stays on the gateways.
  engine_->EnableSocketTx(kFd, kConnection);
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));

  peer.SendTo(engine, LayerTwoPacket(kConnection, 10));
  peer.SendTo(engine, LayerTwoPacket(kConnection + 1, 100));
  peer.SendTo(engine, "port=1 ,send from 127.0.0.2:1");
  peer.SendTo(engine, LayerTwoPacket(kConnection, 11));
  peer.SendTo(engine, LayerTwoPacket(kConnection, 3000));
  const std::vector<std::string> packets = port_.data.Await(2);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], LayerTwoPacket(kConnection, 11));
  EXPECT_EQ(packets[1], LayerTwoPacket(kConnection, udpPacket::kBufferSize));
  // Nothing was echoed before them.
  for (const PeerSocket::Datagram& late : peer.Drain()) {
    EXPECT_TRUE(late.bytes.starts_with("port=")) << late.bytes;
  }
}

// A success report from a server that did not wait for its own test can come before the device's
// test has heard the server. Until it has, the device has nowhere to send to, and sends on through
// the gateways.
TEST_F(HoleTest, SendsDirectlyOnlyOnceItsOwnTestHasHeardThePeer) {
  const PeerSocket peer(Loopback(2, 0));
  // Long enough for the data below to arrive within the test.
  engine_->StartHoleTest(kFd, &connection_, 1, Self(), Peer(1, peer.address()));
  net::IPEndPoint engine = EngineSocket(peer);
  engine_->EnableSocketTx(kFd, kConnection);
  engine_->EnableSocketRx(kFd, kConnection);
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));
  // What comes once receiving is on is data, and teaches no address.
  peer.SendTo(engine, LayerTwoPacket(kConnection, 20));
  ASSERT_EQ(port_.data.Await(1).size(), 1u);
  EXPECT_TRUE(Outcome().success);
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));
  engine_->StopSocket(kFd);
  peer.Drain();

  engine_->StartHoleTest(kFd, &connection_, 1, Self(), Peer(1, peer.address()));
  engine = EngineSocket(peer);
  engine_->EnableSocketTx(kFd, kConnection);
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));
  peer.SendTo(engine, "hello");
  ASSERT_TRUE(test::WaitUntil([&] { return engine_->CanByPassTxData(kFd); }));
  EXPECT_EQ(engine_->send_socket_data(kFd, kPriorityStreamData, "data", 4, {}, {}, {}), 4);
  std::optional<PeerSocket::Datagram> data;
  while ((data = peer.Receive(5000)) && data->bytes != "data") {
  }
  EXPECT_TRUE(data);
  EXPECT_EQ(port_.tests.Await(2).size(), 2u);
}

// Whatever queued up while the socket's thread was busy comes in one hand-over.
TEST_F(HoleTest, HandsOnAllQueuedPacketsAtOnce) {
  const PeerSocket peer(Loopback(2, 0));
  engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(1, peer.address()));
  const net::IPEndPoint engine = EngineSocket(peer);
  Outcome();
  engine_->EnableSocketRx(kFd, kConnection);

  std::promise<void> release;
  port_.HoldNext(release.get_future().share());
  peer.SendTo(engine, LayerTwoPacket(kConnection, 20));
  ASSERT_EQ(port_.batches.Await(1).size(), 1u);
  for (size_t size = 21; size <= 25; ++size) peer.SendTo(engine, LayerTwoPacket(kConnection, size));
  release.set_value();
  EXPECT_THAT(port_.batches.Await(2), ElementsAre(1u, 5u));
  const std::vector<std::string> packets = port_.data.Await(6);
  ASSERT_EQ(packets.size(), 6u);
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].size(), 20 + i);
}

TEST_F(HoleTest, FailsAtOnceWithoutASocket) {
  const Cfg elsewhere = Nat(1, {net::IPAddressNumber{192, 0, 2, 1}, 0}, Loopback(1, 0));
  EXPECT_TRUE(engine_->StartHoleTest(kFd, &connection_, 5, elsewhere, Peer(1, Loopback(2, 9))));
  // Before the call returned.
  ASSERT_EQ(port_.tests.size(), 1u);
  const HoleTestResult result = Outcome();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.send_count, 0u);
  EXPECT_EQ(result.rx_count, 0u);
  EXPECT_FALSE(engine_->CanByPassTxData(kFd));
}

TEST_F(HoleTest, AStoppedTestReportsNothingAndLeavesNoDescriptor) {
  const PeerSocket peer(Loopback(2, 0));
  const auto start_and_stop = [&] {
    engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(1, peer.address()));
    // A second test replaces the first and its socket.
    engine_->StartHoleTest(kFd, &connection_, 0, Self(), Peer(1, peer.address()));
    engine_->EnableSocketTx(kFd, kConnection);
    engine_->StopSocket(kFd);
    EXPECT_FALSE(engine_->CanByPassTxData(kFd));
  };
  const test::DescriptorSnapshot before;
  for (int i = 0; i < 100; ++i) start_and_stop();
  // A socket closes with its record's last reference, which a hole test's task on another thread
  // may hold a little after the test stopped.
  EXPECT_TRUE(test::WaitUntil([&] { return before.OpenedSince("socket:").empty(); }))
      << testing::PrintToString(before.OpenedSince("socket:")) << " still open";

  engine_->StartHoleTest(kFd + 1, &connection_, 0, Self(), Peer(1, peer.address()));
  Outcome(kFd + 1);
  EXPECT_EQ(port_.tests.size(), 1u);
}

TEST_F(HoleTest, ReportsEachOfManyTestsStartedTogetherOnce) {
  const PeerSocket peer(Loopback(2, 0));
  constexpr int kThreads = 4, kTestsEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTestsEach; ++i) {
        engine_->StartHoleTest(kFd + t * kTestsEach + i, &connection_, 0, Self(),
                               Peer(1, peer.address()));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<Port::Test> tests = port_.tests.Await(kThreads * kTestsEach);
  std::set<int> reported;
  for (const Port::Test& test : tests) EXPECT_TRUE(reported.insert(test.fd).second) << test.fd;
  EXPECT_EQ(reported.size(), size_t{kThreads * kTestsEach});
  // A later test still gets a monitor.
  engine_->StartHoleTest(kFd - 1, &connection_, 0, Self(), Peer(1, peer.address()));
  EXPECT_EQ(port_.tests.Await(kThreads * kTestsEach + 1).back().fd, kFd - 1);
}

// The peer keeps sending while the engine goes: no drain may reach into it meanwhile.
TEST_F(HoleTest, GoesWhileThePeerKeepsSending) {
  const PeerSocket peer(Loopback(2, 0));
  for (int round = 0; round < 20; ++round) {
    auto engine = std::make_shared<OrvelLayerOneDirectConnection>();
    engine->SetVistor(&port_);
    engine->StartHoleTest(kFd, &connection_, 30, Self(), Peer(1, peer.address()));
    const net::IPEndPoint target = EngineSocket(peer);
    std::atomic<bool> sending{true};
    std::atomic<int> sent{0};
    std::thread sender([&] {
      while (sending) {
        peer.SendTo(target, "keep");
        ++sent;
      }
    });
    ASSERT_TRUE(test::WaitUntil([&] { return sent > 50; }, test::kPatience));
    engine.reset();
    sending = false;
    sender.join();
  }
  EXPECT_EQ(port_.tests.size(), 0u);
}

// Probes to closed ports draw errors; they must not fill the socket.
TEST_F(HoleTest, SucceedsWhenThePeerAnswersLateAfterManyRefusedProbes) {
  const uint16_t first = test::FreePortRange(6, 21);
  const uint16_t own_port = test::FreePort();
  const PeerSocket peer(Loopback(6, test::FreePort()));
  const auto start = std::chrono::steady_clock::now();
  engine_->StartHoleTest(kFd, &connection_, 5, Self(2, own_port), Peer(4, Loopback(6, first)));
  ASSERT_TRUE(test::WaitUntil(
      [&] { return std::chrono::steady_clock::now() - start > std::chrono::seconds(4); },
      std::chrono::seconds(10)));
  peer.SendTo(Loopback(1, own_port), "late");
  const std::optional<PeerSocket::Datagram> echo = peer.Receive(5000);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->bytes, "late");
  const HoleTestResult result = Outcome();
  EXPECT_TRUE(result.success);
  EXPECT_GE(result.send_count, 15u);
}

}  // namespace
