// The packet port and the socket event proxy together, over loopback sockets and real threads.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "base/bind.h"
#include "base/callback.h"
#include "common/SharedOutInterface/packet_trace.h"
#include "common/SharedOutInterface/quic_engine_base.h"
#include "common/SharedOutInterface/socket_data_in_if.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_epoll_proxy.h"
#include "common/TeskQuicSubSytem/TeskEpollProxy/tesk_packet_batch.h"
#include "common/util/parameters.h"
#include "net/quic/connection/quic_packet_writer.h"
#include "net/quic/quic_packets.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"

class EpollSocketLowPortPeer {
 public:
  static void SetCounters(int32_t fd, uint16_t port) {
    EpollSocketLowPort::allocated_fd_ = fd;
    EpollSocketLowPort::allocated_port_ = port;
  }
};

namespace {

using net::IPEndPoint;
using test::Datagram;
using test::Loopback;
using test::RunOn;
using test::WaitUntil;
using testing::ElementsAre;

base::MessageLoop* LoopOf(int fd) { return QuicThreadPoolGetMessageLoop(fd); }

// Lets a task that is queued on the descriptor's thread finish.
void Flush(int fd) { test::Flush(LoopOf(fd)); }

// The consumer of one descriptor.
struct Endpoint final : SocketDataInIF {
  using Handler = std::function<bool(Endpoint&, const IPEndPoint& peer, const std::string& bytes)>;

  bool processSocketDataIn(int data_fd, const IPEndPoint&, const IPEndPoint& peer, char* data,
                           int length) override {
    EXPECT_EQ(data_fd, fd);
    EXPECT_EQ(base::MessageLoop::current(), LoopOf(fd));
    const std::string bytes(data, length);
    const bool wants_more = !handler || handler(*this, peer, bytes);
    received.Add(bytes);
    return wants_more;
  }

  int fd = 0;
  IPEndPoint address;
  Handler handler;
  test::Collector<std::string> received;
};

// Stands for a connection's writer, which a batch only tells that it is blocked.
struct BatchedWriter final : net::QuicPacketWriter {
  net::WriteResult WritePacket(char*, size_t, const net::IPAddressNumber&, const IPEndPoint&,
                               const net::QuicPacketView*) override {
    return {};
  }
  bool IsWriteBlockedDataBuffered() const override { return true; }
  bool IsWriteBlocked() const override { return blocked; }
  void SetWriteBlock() override { blocked = true; }
  void SetWritable() override { blocked = false; }
  net::QuicByteCount GetMaxPacketSize(const IPEndPoint&) const override {
    return net::kMaxPacketSize;
  }

  bool blocked = false;
  base::WeakPtrFactory<net::QuicPacketWriter> weak_factory{this};
};

// A writer of batched datagrams with the results of its writable notices. Its parts outlive the
// test, since the batch's threads may still hold them.
struct WatchedWriter {
  BatchedWriter& writer = test::Immortal<BatchedWriter>();
  test::Collector<int>& results = test::Immortal<test::Collector<int>>();
  const base::Callback<void(int)>& on_writable = test::Immortal<base::Callback<void(int)>>(
      base::Bind([](test::Collector<int>* collected, int result) { collected->Add(result); },
                 base::Unretained(&results)));
};

// Layer 1 of one work mode.
struct Layer {
  explicit Layer(TESK_SOCKET_WORK_MODE mode) : engine(mode, 1, &port) {
    port.setQuicEngine(&engine);
  }

  Endpoint& Bind(int fd, Endpoint::Handler handler = nullptr) {
    Endpoint& endpoint = test::Immortal<Endpoint>();
    endpoint.fd = fd;
    endpoint.handler = std::move(handler);
    uint16_t bound_port = 0;
    EXPECT_EQ(proxy.bindLocalAddr(fd, &endpoint, Loopback(), bound_port), 0);
    endpoint.address = Loopback(bound_port);
    return endpoint;
  }

  Endpoint& Open(Endpoint::Handler handler = nullptr) {
    return Bind(proxy.CreateUdpSocket(0, kDirectionDUL), std::move(handler));
  }

  Endpoint& OpenConnection(uint64_t id, Endpoint::Handler handler = nullptr) {
    Endpoint& endpoint = Open(std::move(handler));
    port.bind_fd_ConnectionID(endpoint.fd, id, &endpoint.address);
    return endpoint;
  }

  int Send(const Endpoint& from, const IPEndPoint& peer, const std::string& bytes,
           const base::Callback<void(int)>& on_writable = {}) {
    return proxy.udpSend(from.fd, bytes.data(), bytes.size(), from.address, peer, on_writable,
                         nullptr);
  }

  Endpoint::Handler Echo() {
    return [this](Endpoint& self, const IPEndPoint& peer, const std::string& bytes) {
      Send(self, peer, bytes);
      return true;
    };
  }

  // On the descriptor's thread. The callback must outlive the batch.
  void SendLater(const Endpoint& from, const IPEndPoint& peer, const std::string& bytes,
                 BatchedWriter& writer, const base::Callback<void(int)>& on_writable) {
    ASSERT_TRUE(proxy.CanBatchSends(from.fd));
    TeskPacketBatch::Current().Add(&proxy, writer.weak_factory.GetWeakPtr(), from.fd,
                                   kPriorityStreamData, bytes.data(), bytes.size(), from.address,
                                   peer, on_writable);
  }

  size_t KnownPeerAddresses(int fd) {
    return RunOn(LoopOf(fd),
                 [&] { return port.GetCurrentSocketTlsInfor().from_address_map.size(); });
  }

  EpollSocketLowPort port;
  QuicEngineBase engine;
  TeskEpollProxy proxy{&engine};
};

Layer& Start(TESK_SOCKET_WORK_MODE mode, QUIC_THREAD_CFG threads = {.total = 4}) {
  qc_epoll_module_init(threads);
  return test::Immortal<Layer>(mode);
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

int LowestFreeDescriptor() {
  int fd = 0;
  while (IsOpen(fd)) ++fd;
  return fd;
}

TEST(PacketPort, HandsOutTheRealDescriptorFirstAndThenSimulatedOnes) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE, {.downlink = 1, .uplink = 1, .total = 6});
  EXPECT_EQ(gateway.port.get_socket_runtime_loop(), nullptr);
  const Endpoint& listener = gateway.Open();
  EXPECT_TRUE(IsOpen(listener.fd));
  EXPECT_EQ(gateway.port.get_socket_runtime_loop(), LoopOf(100001));

  // 100005 would share the real socket's thread.
  const std::pair<int, uint16_t> kExpected[] = {
      {100002, 30000}, {100003, 30001}, {100004, 30002}, {100006, 30003}};
  for (const auto& [fd, port] : kExpected) {
    const Endpoint& connection = gateway.Open();
    EXPECT_EQ(connection.fd, fd);
    EXPECT_EQ(connection.address.port(), port);
    EXPECT_EQ(gateway.port.GetFdInforInAddrMap(fd)->self_address, listener.address);
  }
  EXPECT_EQ(gateway.port.create_udp_socket(5, kDirectionDL), 0x20000000 | 100007);
  EXPECT_EQ(gateway.port.create_udp_socket(0, kDirectionUL), 0x40000000 | 100008);
  EXPECT_EQ(gateway.port.close_socket(99), -1);
  EXPECT_DEATH(RunOn(LoopOf(listener.fd), [&] { gateway.port.close_socket(listener.fd); }),
               "!WorkInServerMode");
}

TEST(PacketPort, WrappedCountersSkipDescriptorsInUse) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  gateway.Open();
  EXPECT_EQ(gateway.Open().fd, 100002);

  EpollSocketLowPortPeer::SetCounters(0x1ffffffe, 65534);
  const Endpoint& last = gateway.Open();
  EXPECT_EQ(last.fd, 0x1fffffff);
  EXPECT_EQ(last.address.port(), 65535);
  const Endpoint& wrapped = gateway.Open();
  EXPECT_EQ(wrapped.fd, 100003);
  EXPECT_EQ(wrapped.address.port(), 30000);
}

TEST(PacketPort, GivesUpOnARealSocketThatCannotBeHad) {
  Layer& device = Start(UE_CLIENT_MODE, {.downlink = 1, .total = 3});
  const int free_descriptor = LowestFreeDescriptor();
  // No system descriptor belongs to a downlink thread.
  EXPECT_EQ(device.proxy.CreateUdpSocket(0, kDirectionDL), -1);
  EXPECT_EQ(LowestFreeDescriptor(), free_descriptor);

  rlimit usual;
  getrlimit(RLIMIT_NOFILE, &usual);
  const rlimit exhausted{static_cast<rlim_t>(free_descriptor), usual.rlim_max};
  setrlimit(RLIMIT_NOFILE, &exhausted);
  const int fd = device.port.CreateUdpSocketOnThread(0, 100001);
  setrlimit(RLIMIT_NOFILE, &usual);
  EXPECT_EQ(fd, -1);
  EXPECT_GT(device.proxy.CreateUdpSocket(0, kDirectionDUL), 0);
}

TEST(PacketPort, AFailedBindLeavesNothingBehindOnceClosed) {
  qc_epoll_module_init({.total = 2});
  const test::UdpPeer occupant;
  for (const TESK_SOCKET_WORK_MODE mode : {UE_CLIENT_MODE, APP_CLIENT_MODE}) {
    Layer& layer = test::Immortal<Layer>(mode);
    for (const int net_closed : {1, 0}) {
      disabled_ue_net.set(net_closed);
      const int fd = layer.proxy.CreateUdpSocket(0, kDirectionDUL);
      uint16_t port = 0;
      EXPECT_EQ(layer.proxy.bindLocalAddr(fd, nullptr, occupant.address(), port), -1);
      EXPECT_EQ(errno, net_closed ? ENETDOWN : EADDRINUSE);

      // This takes the number of a socket that the failed bind has closed.
      const std::array<test::UdpPeer, 4> bystanders;
      layer.proxy.CloseEndpoint(fd);
      EXPECT_EQ(IsOpen(fd), !net_closed);
      for (const auto& bystander : bystanders) EXPECT_TRUE(IsOpen(bystander.fd()));
    }
    const Endpoint& endpoint = layer.Open();
    occupant.Send(endpoint.address, Datagram(1));
    EXPECT_THAT(endpoint.received.Await(1), ElementsAre(Datagram(1)));
  }
}

TEST(PacketPath, ClientsAreServedInOrderOnTheirOwnThreadsWhileDescriptorsComeAndGo) {
  constexpr uint64_t kClients = 8;
  constexpr int kRounds = 40;
  constexpr int kBurst = 5;
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  // Like the server endpoint, the listener opens a descriptor for a new id.
  const Endpoint& listener =
      gateway.Open([&](Endpoint& self, const IPEndPoint& peer, const std::string& bytes) {
        const uint64_t id = PeekConnectionId(bytes.data(), bytes.size());
        if (id > kClients) return true;
        gateway.OpenConnection(id, gateway.Echo());
        gateway.Send(self, peer, bytes);
        return true;
      });

  std::jthread churn([&](std::stop_token stop) {
    const test::UdpPeer peer;
    for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
      const Endpoint& passing = gateway.OpenConnection(1000);
      peer.Send(listener.address, Datagram(1000));
      gateway.proxy.CloseEndpoint(passing.fd);
      Flush(listener.fd);
    }
  });
  std::vector<std::jthread> clients;
  for (uint64_t id = 1; id <= kClients; ++id) {
    clients.emplace_back([&, id] {
      const test::UdpPeer client;
      client.Send(listener.address, Datagram(id));
      ASSERT_TRUE(client.Receive());
      for (int first = 10; first < 10 + kRounds * kBurst; first += kBurst) {
        for (int n = first; n < first + kBurst; ++n) {
          client.Send(listener.address, Datagram(id, std::to_string(n)));
        }
        for (int n = first; n < first + kBurst; ++n) {
          const auto reply = client.Receive();
          ASSERT_TRUE(reply);
          ASSERT_EQ(reply->bytes, Datagram(id, std::to_string(n)));
          ASSERT_EQ(reply->source, listener.address);
        }
      }
    });
  }
  clients.clear();
  churn = {};

  EXPECT_EQ(gateway.port.descriptor_count(), 1 + kClients);
  EXPECT_TRUE(WaitUntil([&] {
    return UdpPacketList::Backlog() == 0 && gateway.port.connection_id_count() == kClients;
  }));
}

TEST(PacketPath, ALongQueueOfGroupsIsDeliveredWholeAndInOrder) {
  constexpr uint64_t kConnections = 10;
  constexpr size_t kRounds = 130;
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  std::vector<const Endpoint*> connections;
  std::set<base::MessageLoop*> loops;
  for (uint64_t id = 0; id < kConnections; ++id) {
    connections.push_back(&gateway.OpenConnection(id));
    loops.insert(LoopOf(connections.back()->fd));
  }
  const test::UdpPeer client;

  std::vector<std::unique_ptr<test::LoopStall>> stalls;
  for (base::MessageLoop* loop : loops) stalls.push_back(std::make_unique<test::LoopStall>(loop));
  std::vector<std::string> sent[kConnections];
  for (size_t round = 1; round <= kRounds; ++round) {
    for (uint64_t id = 0; id < kConnections; ++id) {
      client.Send(listener.address,
                  sent[id].emplace_back(Datagram(id, std::to_string(10 + round))));
    }
    ASSERT_TRUE(WaitUntil([&] { return UdpPacketList::Backlog() == round * kConnections; }));
  }
  stalls.clear();
  for (uint64_t id = 0; id < kConnections; ++id) {
    EXPECT_EQ(connections[id]->received.Await(kRounds), sent[id]);
  }
}

TEST(PacketPath, StrangersFirstPacketsChangeNoRecordThatEveryDatagramReads) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  gateway.OpenConnection(1, gateway.Echo());
  const test::UdpPeer client, attacker;
  const uint64_t records = gateway.port.connection_id_records_made();

  uint64_t junk_id = 100;
  {
    test::LoopStall stall(LoopOf(listener.fd));
    // Past the strangers' share by more than it holds, a new id each.
    const auto flood = [&] {
      for (int i = 0; i < 2000; ++i) attacker.Send(listener.address, Datagram(++junk_id));
      return StrangerShare::refused() >= 2 * StrangerShare::limit();
    };
    ASSERT_TRUE(WaitUntil(flood, 3 * test::kPatience));
    client.Send(listener.address, Datagram(1));
    EXPECT_TRUE(client.Receive().has_value());
  }
  // Those held are read at the listening socket, and the connection's own still pass.
  EXPECT_EQ(listener.received.Await(StrangerShare::limit()).size(), StrangerShare::limit());
  EXPECT_TRUE(WaitUntil([] { return UdpPacketList::Backlog() == 0; }));
  client.Send(listener.address, Datagram(1, "after"));
  EXPECT_TRUE(client.Receive().has_value());
  EXPECT_EQ(gateway.port.connection_id_records_made(), records);
  EXPECT_EQ(gateway.port.connection_id_count(), 1u);
}

TEST(PacketPath, AFloodOfJunkIdsIsBoundedAndForgotten) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  gateway.OpenConnection(1, gateway.Echo());
  const test::UdpPeer client, attacker;
  test::LogCapture log;
  const auto start = std::chrono::steady_clock::now();

  test::LoopStall stall(LoopOf(listener.fd));
  uint64_t junk_id = 100;
  // Past the strangers' share by more than it holds, while their thread takes nothing.
  const auto flood = [&] {
    for (int i = 0; i < 2000; ++i) attacker.Send(listener.address, Datagram(++junk_id));
    return StrangerShare::refused() >= 2 * StrangerShare::limit();
  };
  ASSERT_TRUE(WaitUntil(flood, 3 * test::kPatience));
  EXPECT_EQ(StrangerShare::held(), StrangerShare::limit());
  EXPECT_EQ(UdpPacketList::Backlog(), StrangerShare::limit());
  // The connection's own datagram passes them on its own thread.
  client.Send(listener.address, Datagram(1));
  EXPECT_TRUE(client.Receive().has_value());
  EXPECT_EQ(UdpPacketList::Backlog(), StrangerShare::limit());
  stall.Release();

  EXPECT_TRUE(
      WaitUntil([] { return UdpPacketList::Backlog() == 0 && StrangerShare::held() == 0; }));
  EXPECT_EQ(gateway.KnownPeerAddresses(listener.fd), 0u);
  EXPECT_EQ(gateway.port.connection_id_count(), 1u);
  const auto seconds = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(1);
  EXPECT_LE(std::ssize(log.lines()), 20 * (seconds + 2));
}

TEST(PacketPath, AGroupThatReachesAClosedDescriptorIsFreed) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  const Endpoint& connection = gateway.OpenConnection(1);
  const test::UdpPeer client;

  // The descriptor's own thread closes it while a group is already on its way there.
  test::LoopStall stall(LoopOf(connection.fd));
  LoopOf(connection.fd)->PostTask(FROM_HERE, [&] { gateway.proxy.CloseEndpoint(connection.fd); });
  client.Send(listener.address, Datagram(1));
  client.Send(listener.address, Datagram(2));
  listener.received.Await(1);
  Flush(listener.fd);
  EXPECT_EQ(UdpPacketList::Backlog(), 1u);
  stall.Release();
  Flush(connection.fd);

  EXPECT_EQ(UdpPacketList::Backlog(), 0u);
  EXPECT_EQ(connection.received.size(), 0u);
  EXPECT_EQ(gateway.Send(connection, client.address(), "late"), -1);
}

TEST(PacketPath, ClosingADescriptorLeavesItsIdToASuccessor) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  const Endpoint& old_connection = gateway.OpenConnection(1);
  const Endpoint& successor = gateway.OpenConnection(1);
  gateway.proxy.CloseEndpoint(old_connection.fd);
  test::UdpPeer().Send(listener.address, Datagram(1));
  EXPECT_THAT(successor.received.Await(1), ElementsAre(Datagram(1)));
}

TEST(PacketPath, RepliesFollowAClientToItsNewAddress) {
  // It reads lines that datagrams not yet authenticated cause.
  const test::UnbudgetedStrangerLines unbudgeted;
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  gateway.OpenConnection(0xAB, gateway.Echo());
  test::LogCapture log;
  const test::UdpPeer before, after;
  for (const test::UdpPeer* client : {&before, &before, &after}) {
    client->Send(listener.address, Datagram(0xAB));
    EXPECT_TRUE(client->Receive());
  }
  EXPECT_EQ(log.Count("came first data connection_id = 0xab"), 1);
  EXPECT_EQ(log.Count("old addr=" + before.address().ToString() +
                      ", new_peer_address=" + after.address().ToString()),
            1);
  // Ordinary datagrams write nothing.
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(PacketPath, ARefusedSenderResumesOnItsOwnThread) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  const Endpoint& connection = gateway.OpenConnection(1);
  const Endpoint& closed = gateway.OpenConnection(2);
  const test::UdpPeer client;
  auto& resumed = test::Immortal<test::Collector<std::string>>();
  const auto send_refused = [&](const Endpoint& from, std::string name) {
    const auto on_writable = [&resumed, &from, name](int result) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(base::MessageLoop::current(), LoopOf(from.fd));
      resumed.Add(name);
    };
    const auto send = [&] { return gateway.Send(from, client.address(), "x", on_writable); };
    EXPECT_EQ(RunOn(LoopOf(from.fd), send), -1);
  };

  disabled_ue_net.set(1);
  send_refused(connection, "of an earlier writer");
  RunOn(LoopOf(connection.fd), [&] { gateway.proxy.ResetUdpEvent(connection.fd); });
  send_refused(connection, "first");
  send_refused(connection, "second");
  send_refused(closed, "closed");
  gateway.proxy.CloseEndpoint(closed.fd);
  client.Send(listener.address, Datagram(1));
  connection.received.Await(1);
  EXPECT_EQ(resumed.size(), 0u);

  disabled_ue_net.set(0);
  for (size_t count = 2; count <= 4; ++count) {
    client.Send(listener.address, Datagram(1));
    connection.received.Await(count);
  }
  EXPECT_THAT(resumed.Await(1), ElementsAre("first"));
}

TEST(PacketPath, ADeviceReplacesItsSocketOnTheSameThreadAndDropsLateDatagrams) {
  Layer& device = Start(UE_CLIENT_MODE);
  const Endpoint& old_socket = device.Open();
  base::MessageLoop* const loop = LoopOf(old_socket.fd);
  const test::UdpPeer gateway;
  EXPECT_DEATH(device.port.close_socket(old_socket.fd), "check running thread error");

  test::LoopStall stall(loop);
  const Endpoint* new_socket = nullptr;
  loop->PostTask(FROM_HERE, [&] {
    device.proxy.CloseEndpoint(old_socket.fd);
    new_socket = &device.Bind(device.port.CreateUdpSocketOnThread(0, old_socket.fd), device.Echo());
  });
  gateway.Send(old_socket.address, Datagram(1, "late"));
  ASSERT_TRUE(WaitUntil([] { return UdpPacketList::Backlog() == 1; }));
  stall.Release();
  Flush(old_socket.fd);

  EXPECT_NE(new_socket->fd, old_socket.fd);
  EXPECT_EQ(LoopOf(new_socket->fd), loop);
  gateway.Send(new_socket->address, Datagram(1, "fresh"));
  EXPECT_EQ(gateway.Receive().value().source, new_socket->address);
  EXPECT_THAT(new_socket->received.Await(1), ElementsAre(Datagram(1, "fresh")));
  EXPECT_EQ(old_socket.received.size(), 0u);
  EXPECT_TRUE(WaitUntil([] { return UdpPacketList::Backlog() == 0; }));
}

TEST(PacketPath, AnAppServerKeepsTheSharedSocketWhenItsFirstClientCloses) {
  Layer& app_server = Start(APP_CLIENT_MODE);
  const Endpoint& first = app_server.OpenConnection(1);
  const Endpoint& second = app_server.OpenConnection(2, app_server.Echo());
  const test::UdpPeer gateway;
  gateway.Send(first.address, Datagram(1));
  gateway.Send(first.address, Datagram(77));
  first.received.Await(2);
  EXPECT_EQ(app_server.KnownPeerAddresses(first.fd), 1u);

  app_server.proxy.CloseEndpoint(first.fd);
  {
    // Bound ids do not pass through the real socket's thread.
    test::LoopStall stall(LoopOf(first.fd));
    for (const uint64_t id : {1, 78, 2}) gateway.Send(first.address, Datagram(id));
    EXPECT_EQ(gateway.Receive().value().source, first.address);
  }
  EXPECT_THAT(second.received.Await(1), ElementsAre(Datagram(2)));
  EXPECT_EQ(app_server.KnownPeerAddresses(first.fd), 0u);
  EXPECT_EQ(first.received.size(), 2u);
  EXPECT_EQ(UdpPacketList::Backlog(), 0u);
  EXPECT_EQ(app_server.port.connection_id_count(), 1u);
}

// A port whose one queue the test fills.
struct ScriptedPort final : TeskLowSocketPortInterface {
  int create_udp_socket(int, UniqueFdDirection) override { return 50001; }
  int bind_and_listen(int, const IPEndPoint&, uint16_t&) override { return 0; }
  void bind_fd_ConnectionID(int, uint64_t, const IPEndPoint*) override {}
  int send_socket_data(int, TeskLowSocketPriority priority, const char*, int length,
                       const IPEndPoint&, const IPEndPoint&,
                       const base::Callback<void(int)>&) override {
    priorities.push_back(priority);
    return length;
  }
  void register_event_callback(int, void*, bool, SocketEventCallback) override {}
  int read_socket_data(int, char* buffer, int& length, IPEndPoint&) override {
    if (queued == 0) return 0;
    --queued;
    return length = static_cast<int>(Datagram(0xC1).copy(buffer, length));
  }
  int close_socket(int) override { return 0; }
  base::MessageLoop* get_runtime_loop(int fd) override { return LoopOf(fd); }

  int queued = 0;
  std::vector<int> priorities;
};

class ProxyTest : public testing::Test {
 protected:
  ProxyTest() {
    qc_epoll_module_init({.total = 2});
    consumer_.fd = proxy_.CreateUdpSocket(0, kDirectionDUL);
    uint16_t port = 0;
    proxy_.bindLocalAddr(consumer_.fd, &consumer_, Loopback(), port);
  }

  bool RunPass() {
    return RunOn(LoopOf(consumer_.fd), [&] { return proxy_.processUdpDataIn(consumer_.fd, {}); });
  }

  ScriptedPort port_;
  QuicEngineBase engine_{UE_CLIENT_MODE, 2, &port_};
  TeskEpollProxy proxy_{&engine_};
  Endpoint consumer_;
};

TEST_F(ProxyTest, APassEndsWhenTheConsumerSaysSoOrIsGone) {
  port_.queued = 5;
  consumer_.handler = [](auto&...) { return false; };
  EXPECT_TRUE(RunPass());
  EXPECT_EQ(port_.queued, 4);

  consumer_.handler = [&](auto&...) {
    proxy_.DisabledUdpEvent(consumer_.fd);
    return true;
  };
  EXPECT_TRUE(RunPass());
  EXPECT_FALSE(RunPass());
  EXPECT_EQ(port_.queued, 3);
}

TEST_F(ProxyTest, ALongPassIsReportedAsBusy) {
  // It reads lines that datagrams not yet authenticated cause.
  const test::UnbudgetedStrangerLines unbudgeted;
  test::LogCapture log;
  ParamQuicPacketHistory.set(1);
  port_.queued = 300;
  RunPass();
  EXPECT_EQ(consumer_.received.size(), 300u);
  EXPECT_EQ(log.Count("connection_id = 0xc1 TOO busy!!!"), 2);
  EXPECT_EQ(log.Count("packet count:42 total read len=3300"), 1);
  // The pass reports its time once.
  EXPECT_EQ(log.Count(" cost us:"), 1);
}

TEST_F(ProxyTest, PacketsThatCarryDatagramsTakeTheSecondPriority) {
  const net::QuicPacketView stream_data, datagram_data{.carry_datagram = true};
  const net::QuicPacketView* const views[] = {&stream_data, &datagram_data, nullptr};
  for (const net::QuicPacketView* view : views) {
    EXPECT_EQ(proxy_.udpSend(consumer_.fd, "abc", 3, {}, {}, {}, view), 3);
  }
  EXPECT_THAT(port_.priorities, ElementsAre(1, 2, 1));
  Flush(consumer_.fd);
}

TEST(PacketBatch, DatagramsOfOneTurnLeaveTogetherAndInOrder) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  gateway.Open();
  const Endpoint& connection = gateway.OpenConnection(1);
  const test::UdpPeer odd, even;
  auto& writer = test::Immortal<BatchedWriter>();
  const auto& no_callback = test::Immortal<base::Callback<void(int)>>();
  const auto waiting = [](const test::UdpPeer& peer) {
    char byte;
    return recv(peer.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  };
  // Runs of three to one peer, the last of them shorter: the kernel may take each run as one
  // message, but the peer must see the datagrams as they were written.
  std::vector<std::string> sent[2];
  const auto send = [&](int n) {
    const int peer = n / 3 % 2;
    const std::string payload(n % 3 == 2 ? 3 : 40, static_cast<char>('a' + n % 26));
    gateway.SendLater(connection, (peer ? odd : even).address(),
                      sent[peer].emplace_back(Datagram(1, payload)), writer, no_callback);
  };

  RunOn(LoopOf(connection.fd), [&] {
    for (int n = 0; n < 31; ++n) send(n);
    EXPECT_EQ(TeskPacketBatch::Current().size(), 31u);
    EXPECT_FALSE(waiting(odd) || waiting(even));
    send(31);
    EXPECT_EQ(TeskPacketBatch::Current().size(), 0u);
    EXPECT_TRUE(WaitUntil([&] { return waiting(odd) && waiting(even); }));
    // These leave once the task is done.
    for (int n = 32; n < 40; ++n) send(n);
  });
  for (const int peer : {0, 1}) {
    for (const std::string& expected : sent[peer]) {
      const auto received = (peer ? odd : even).Receive();
      ASSERT_TRUE(received);
      EXPECT_EQ(received->bytes, expected);
      EXPECT_EQ(received->source, gateway.port.GetFdInforInAddrMap(connection.fd)->self_address);
    }
  }
  EXPECT_FALSE(writer.blocked);
}

// As the last packet of a connection that closes.
TEST(PacketBatch, LeavesBeforeItsDescriptorGoes) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  gateway.Open();
  const test::UdpPeer client;
  auto& writer = test::Immortal<BatchedWriter>();
  const auto& no_callback = test::Immortal<base::Callback<void(int)>>();
  for (const bool disable_first : {true, false}) {
    const Endpoint& connection = gateway.OpenConnection(1);
    RunOn(LoopOf(connection.fd), [&] {
      gateway.SendLater(connection, client.address(), "last words", writer, no_callback);
      if (disable_first) gateway.proxy.DisabledUdpEvent(connection.fd);
      gateway.proxy.CloseEndpoint(connection.fd);
    });
    const auto received = client.Receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, "last words");
  }
}

TEST(PacketBatch, ARefusedDatagramBlocksItsWriterUntilTheSocketTakesDataAgain) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  const Endpoint& listener = gateway.Open();
  const Endpoint& connection = gateway.OpenConnection(1);
  const test::UdpPeer client;
  const WatchedWriter watched;
  BatchedWriter& writer = watched.writer;
  test::Collector<int>& resumed = watched.results;
  const base::Callback<void(int)>& on_writable = watched.on_writable;

  disabled_ue_net.set(1);
  RunOn(LoopOf(connection.fd), [&] {
    gateway.SendLater(connection, client.address(), "refused", writer, on_writable);
    EXPECT_FALSE(writer.blocked);
  });
  EXPECT_TRUE(RunOn(LoopOf(connection.fd), [&] { return writer.blocked; }));

  disabled_ue_net.set(0);
  // A datagram that arrives makes the socket report that it is writable too.
  for (size_t count = 1; resumed.size() == 0 && count <= 3; ++count) {
    client.Send(listener.address, Datagram(1));
    connection.received.Await(count);
  }
  EXPECT_THAT(resumed.Await(1), ElementsAre(1));
}

// A writer whose descriptor has gone would wait for a writable notice that never comes.
TEST(PacketBatch, ADatagramForADescriptorWithoutARecordFailsItsWriter) {
  Layer& gateway = Start(FRONT_GATEWAY_MODE);
  gateway.Open();
  const Endpoint& connection = gateway.OpenConnection(1);
  const test::UdpPeer client;
  const WatchedWriter watched;
  BatchedWriter& writer = watched.writer;
  test::Collector<int>& results = watched.results;
  const base::Callback<void(int)>& on_writable = watched.on_writable;

  gateway.proxy.CloseEndpoint(connection.fd);
  Flush(connection.fd);
  RunOn(LoopOf(connection.fd),
        [&] { gateway.SendLater(connection, client.address(), "orphan", writer, on_writable); });
  const std::vector<int> reported = results.Await(1);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_LT(reported[0], 0);
  EXPECT_NE(reported[0], -1);
  EXPECT_FALSE(RunOn(LoopOf(connection.fd), [&] { return writer.blocked; }));
}

}  // namespace
