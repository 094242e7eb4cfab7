// The layer-2 packet port on real protocol threads, over layer-1 nodes with simulated peers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/epoll_socket_low_port.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskQuicSubSytem/lumosocket/port/lumo_socket_low_port.h"
#include "common/util/parameters.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/nodes/node_link.h"

namespace {

using test::Frame;
using test::RunOn;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr uint32_t kHost = 0x105;
// Port 0 asks bind_and_listen to choose a port, which it hands back through its last argument.
const net::IPEndPoint kAnyPort({10, 0, 0, 1}, 0);

// A packet starts with one fixed byte and the connection id in little-endian order, 9 bytes in
// all. Id 0x105'04030201 is written as 01 02 03 04 05 01 00 00. The port picks the descriptor for
// an incoming packet by this id.
std::string Packet(uint64_t connection_id, std::string_view body) {
  std::array<uint8_t, 9> header;
  base::LittleEndianWriter(header).Write<uint8_t>(0x0C).Write<uint64_t>(connection_id);
  return std::string(base::AsChars(header)).append(body);
}

std::vector<base::MessageLoop*> Loops() {
  return net::EpollLoopThreadPool::GetInstance()->getMessageLoopPool();
}

// Enough rounds for the longest chain of tasks that the port posts.
void SettleThreads() {
  // A task may post to a loop that this round has already flushed. The next round then runs it, so
  // the rounds must number at least as many as the hops in a chain.
  for (int round = 0; round < 3; ++round) {
    for (base::MessageLoop* loop : Loops()) test::Flush(loop);
  }
}

// A bound descriptor whose consumer reads at every event.
struct Socket {
  // The descriptor is bound before its callback is registered, so OnEvent can compare the address
  // it is given with bound_port. A connection id of 0 leaves the descriptor without a connection.
  Socket(LumoSocketLowPort* low_port, uint64_t connection_id)
      : port(low_port), fd(port->create_udp_socket(0, kDirectionDUL)) {
    port->bind_and_listen(fd, kAnyPort, bound_port);
    port->register_event_callback(fd, this, false, &OnEvent);
    if (connection_id != 0) port->bind_fd_ConnectionID(fd, connection_id, nullptr);
  }

  // Events must come on the descriptor's own thread. The handler reads until nothing is left,
  // whichever event it was called for, so one readable event may stand for several packets.
  static void OnEvent(int fd, const net::IPEndPoint& self, int event, void* argument) {
    auto& socket = *static_cast<Socket*>(argument);
    EXPECT_EQ(base::MessageLoop::current(), socket.loop());
    EXPECT_EQ(self.port(), socket.bound_port);
    ++(event == EPOLL_EVT_IN ? socket.readable : socket.writable);
    char buffer[udpPacket::kBufferSize];
    int length = 0;
    while (socket.port->read_socket_data(fd, buffer, length, socket.peer) > 0) {
      socket.packets.Add(std::string(buffer, length));
    }
  }

  base::MessageLoop* loop() const { return port->get_runtime_loop(fd); }
  // For callers that are already on the descriptor's thread, such as event callbacks. Send is the
  // same from the test's thread: it runs this on the descriptor's loop and returns its result.
  int SendHere(std::string_view packet, TeskLowSocketPriority priority = kPriorityStreamData) {
    return port->send_socket_data(fd, priority, packet.data(), packet.size(), {}, {}, {});
  }
  int Send(std::string_view packet, TeskLowSocketPriority priority = kPriorityStreamData) {
    return RunOn(loop(), [&] { return SendHere(packet, priority); });
  }

  LumoSocketLowPort* const port;
  const int fd;
  uint16_t bound_port = 0;
  // The counters are atomic because the descriptor's thread raises them while the test's thread
  // reads them.
  std::atomic<int> readable = 0;
  std::atomic<int> writable = 0;
  net::IPEndPoint peer;
  test::Collector<std::string> packets;
};

// A layer-1 node whose connection lives on `loop`.
class Link {
 public:
  // The host id also serves as the connection id, both for the node and for the link that Replace
  // attaches to it; the two must agree for the link to find the node. node_id is declared before
  // registry_ and is therefore set from the parameter.
  Link(lumoSocketBase& registry, uint32_t host_id, base::MessageLoop* link_loop)
      : loop(link_loop),
        node_id(registry.reservedL2DataSocket(host_id, {}, host_id)),
        registry_(registry),
        host_id_(host_id) {
    registry.createL2SocketPort(node_id, L2_DATA_NORMAL_PRI_TYPE);
    registry.getLumoSocketNodebyId(node_id)->SetProtocolRunTime(loop);
    Replace();
  }

  // The connection, if any, goes with what it holds, and a new one gets the node's streams.
  void Replace() {
    // The connection belongs to its loop's thread, so it is torn down and built there. The peer
    // doesn't read by itself, which lets the streams fill up until Take is called. Streams 3 and 7
    // carry the two send priorities.
    RunOn(loop, [&] {
      link_.reset();
      link_.emplace(registry_, host_id_);
      link_->peer().streams_read = false;
      for (const int id : {3, 7}) link_->session().createNewStream(id);
    });
  }

  void Arrive(const std::string& frames) {
    RunOn(loop, [&] { link_->ArriveAtOnce(4, frames); });
    SettleThreads();
  }

  // Lets the peer read until it has `size` bytes.
  std::string Take(int stream_id, size_t size) {
    std::string bytes;
    // Each try lets the peer read once and adds what it got. With a size of 0 the first try is
    // enough, and the call returns whatever has been sent so far.
    EXPECT_TRUE(test::WaitUntil([&] {
      bytes += RunOn(loop, [&] { return link_->TakeSent(stream_id); });
      return bytes.size() >= size;
    }));
    return bytes;
  }

  base::MessageLoop* const loop;
  const uint64_t node_id;

 private:
  lumoSocketBase& registry_;
  const uint32_t host_id_;
  std::optional<test::NodeLink> link_;
};

// Each test builds a new system whose port works on the threads of the loop pool. Start leaves the
// master link unknown to the port, for tests of what happens before it; StartWithMaster also hands
// it over. Descriptors and links come from Open and NewLink, and the test's thread reaches them
// through their loops.
class L2Port : public testing::Test {
 protected:
  void Start(TESK_SOCKET_WORK_MODE mode, int threads = 3) {
    logging::SetMinLogLevel(logging::kWarning);
    system_ = &test::NewSystem(mode);
    port_ = system_->LumoSocketPort();
    qc_epoll_module_init({0, 0, threads});
    ASSERT_GT(system_->EpollSocketPort()->create_udp_socket(0, kDirectionDUL), 0);
    // The master link lives on the loop of the epoll port's socket, so that socket has to be
    // created first.
    master_ = &NewLink(kHost, system_->EpollSocketPort()->get_socket_runtime_loop());
  }

  void StartWithMaster(TESK_SOCKET_WORK_MODE mode, int threads = 3) {
    Start(mode, threads);
    port_->CreateUdpDevice(master_->node_id);
    SettleThreads();
  }

  // Tasks that a test left on the loops run out before the next test builds its own system.
  void TearDown() override { SettleThreads(); }

  Link& NewLink(uint32_t host_id, base::MessageLoop* loop) {
    return test::Immortal<Link>(*system_->L1LumoSocketBase(), host_id, loop);
  }

  Socket& Open(uint64_t connection_id = 0) {
    Socket& socket = test::Immortal<Socket>(port_, connection_id);
    SettleThreads();
    return socket;
  }

  // One whose thread has an index that `wanted` accepts.
  Socket& OpenOn(const std::function<bool(int)>& wanted) {
    // The thread follows from the descriptor's number, so the way to another thread is to open
    // another descriptor. Those that miss stay open, and the loop ends only if `wanted` accepts an
    // index that descriptors are really given.
    for (;;) {
      Socket& socket = Open();
      if (wanted(QuicThreadPoolGetIndexByFd(socket.fd))) return socket;
    }
  }

  // DoReport writes its figures to the log, and the last line captured is the report.
  std::string Report(StatisticItem item) {
    test::LogCapture log;
    port_->DoReport(item);
    return log.messages().back();
  }

  TeskQuicSocketSystem* system_ = nullptr;
  LumoSocketLowPort* port_ = nullptr;
  Link* master_ = nullptr;
};

TEST_F(L2Port, DescriptorsAvoidTheThreadsOfLinksAndPortsWrap) {
  StartWithMaster(UE_CLIENT_MODE);
  base::MessageLoop* slave_loop = nullptr;
  // Descriptor numbers count up from 50001, and each number determines its thread. Numbers that
  // fall on a link's thread must be skipped, so each new descriptor is expected to be the next
  // number on a free thread. The first free thread is then given to a slave link, which leaves one
  // of the three.
  for (int fd = 50001; fd < 50013; ++fd) {
    base::MessageLoop* const loop = QuicThreadPoolGetMessageLoop(fd);
    if (loop == master_->loop || loop == slave_loop) continue;
    EXPECT_EQ(port_->create_udp_socket(0, kDirectionDUL), fd);
    if (slave_loop) continue;
    slave_loop = loop;
    port_->EnableLayerOneSlaveNode(NewLink(kHost + 1, loop).node_id, loop, 1);
  }

  uint16_t port = 0;
  // A port that the caller names is kept and takes none from the allocator, so the next bind to
  // port 0 still gets 50001.
  port_->bind_and_listen(50001, {kAnyPort.address(), 443}, port);
  EXPECT_EQ(port, 443);
  EXPECT_EQ(Open().bound_port, 50001);
  // After 65535 the allocator goes on at 10000.
  while (LumoSocketLowPort::allocate_new_port() != 65535) {
  }
  EXPECT_EQ(Open().bound_port, 10000);
}

TEST_F(L2Port, ABurstLeavesInOrderOnTheStreamOfItsPriorityFromOneDrain) {
  StartWithMaster(UE_CLIENT_MODE);
  Socket& socket = Open();
  logging::SetMinLogLevel(logging::kInfo);
  ParamQuicPacketHistory.set(1);
  test::LogCapture log;
  // With the master's loop held up, all three packets are queued before the drain starts. One
  // drain then takes them together: 3 + 8 + 3 = 14 bytes in the log. Each stream numbers its own
  // frames, so the datagram is number 1 on stream 7.
  test::LoopStall stall(master_->loop);
  EXPECT_EQ(socket.Send("one"), 3);
  EXPECT_EQ(socket.Send("datagram", kPriorityDatagramData), 8);
  EXPECT_EQ(socket.Send("two"), 3);
  stall.Release();
  EXPECT_EQ(master_->Take(3, 22), Frame("one", 1) + Frame("two", 2));
  EXPECT_EQ(master_->Take(7, 16), Frame("datagram", 1));
  EXPECT_EQ(log.Count("send L2 packet cnt begin"), 1);
  EXPECT_EQ(log.Count("send L2 packet cnt 3 total size=14"), 1);
}

TEST_F(L2Port, SendsBeforeTheMasterLinkAreRefusedAndWokenByIt) {
  Start(UE_CLIENT_MODE);
  Socket& socket = Open();
  EXPECT_EQ(socket.Send("early"), -1);
  port_->CreateUdpDevice(master_->node_id);
  // A second device must neither take the master's place nor wake the descriptor again: the count
  // stays at 1 and the packet below arrives at the first link.
  port_->CreateUdpDevice(NewLink(kHost + 1, master_->loop).node_id);
  SettleThreads();
  EXPECT_EQ(socket.writable, 1);
  EXPECT_EQ(socket.Send("late"), 4);
  EXPECT_EQ(master_->Take(3, 12), Frame("late"));
}

// The sixty frames make 60 * 1008 = 60,480 bytes, more than the stream takes while the peer
// doesn't read. What doesn't fit stays queued in order, and nobody is woken until the peer has
// read. Then both descriptors are woken once, the sender included, although its own sends were all
// accepted.
TEST_F(L2Port, AFullStreamKeepsTheQueueAndThenWakesEachRefusedDescriptorOnce) {
  StartWithMaster(UE_CLIENT_MODE);
  Socket& sender = Open();
  Socket& other = Open();
  std::string frames;
  test::LoopStall stall(master_->loop);
  for (uint32_t i = 1; i <= 60; ++i) {
    // Each packet is filled with its own number, so a swapped or lost packet shows in the
    // comparison.
    const std::string packet(1000, static_cast<char>(i));
    ASSERT_EQ(sender.Send(packet), 1000);
    frames += Frame(packet, i);
  }
  stall.Release();
  SettleThreads();
  EXPECT_EQ(other.Send("refused"), -1);
  EXPECT_EQ(sender.writable + other.writable, 0);

  EXPECT_EQ(master_->Take(3, frames.size()), frames);
  SettleThreads();
  EXPECT_EQ(sender.writable, 1);
  EXPECT_EQ(other.writable, 1);
}

TEST_F(L2Port, ALinkThatComesUpAgainSendsItsQueueAndWakesEveryDescriptor) {
  StartWithMaster(UE_CLIENT_MODE, /*threads=*/2);
  Socket* const sockets[] = {&Open(), &Open(), &Open()};
  // The stall keeps the packet in the port's queue while the link goes down. It must wait there,
  // neither sent during the outage nor dropped, until the link is up again.
  test::LoopStall stall(master_->loop);
  EXPECT_EQ(sockets[0]->Send("queued"), 6);
  port_->OnEventDown(0);
  stall.Release();
  for (Socket* socket : sockets) EXPECT_EQ(socket->Send("refused"), -1);
  SettleThreads();
  EXPECT_EQ(master_->Take(3, 0), "");

  port_->OnEventUp(5);  // Never enabled.
  port_->OnEventUp(0);
  EXPECT_EQ(master_->Take(3, 14), Frame("queued"));
  SettleThreads();
  // The count may exceed 1, since the test fixes only that each descriptor hears of the link's
  // return.
  for (Socket* socket : sockets) EXPECT_GE(socket->writable, 1) << socket->fd;
}

// A device's layer-1 connection that times out is replaced while layer 2 waits to write: the
// refused writer was refused by the old connection, or during the outage, or the new connection
// went the same way before it had room.
struct Replacement {
  const char* name;
  // Set, the sender is refused by a full stream before the link goes down. Otherwise its refusal
  // comes during the outage.
  bool refused_before = false;
  // How many times the link goes down, is replaced and comes up before anything is read from it.
  int connections = 1;
};

// gtest finds this by the type's namespace and prints the case's name in place of the bytes of the
// struct.
void PrintTo(const Replacement& replacement, std::ostream* out) { *out << replacement.name; }

class ReplacedLink : public L2Port, public testing::WithParamInterface<Replacement> {};

TEST_P(ReplacedLink, AWriterRefusedWhileItsConnectionIsReplacedWritesAgainOnTheNewOne) {
  StartWithMaster(UE_CLIENT_MODE);
  // Another descriptor of its thread is the one that any link's coming up wakes.
  const int thread = QuicThreadPoolGetIndexByFd(Open().fd);
  Socket& sender = OpenOn([&](int index) { return index == thread; });
  if (GetParam().refused_before) {
    // More than the stream takes, so that a frame is cut when the connection goes.
    test::LoopStall stall(master_->loop);
    for (uint32_t i = 1; i <= 60; ++i) ASSERT_EQ(sender.Send(std::string(1000, 'a')), 1000);
    stall.Release();
    SettleThreads();
    ASSERT_EQ(sender.Send("refused"), -1);
  }

  // From here on the sender writes only when it is told it can.
  struct Waiter {
    static void OnEvent(int, const net::IPEndPoint&, int event, void* argument) {
      auto& waiter = *static_cast<Waiter*>(argument);
      // The waiter tries only on a writable event and stops after its first success. If the send
      // is refused again, it depends on a further wake-up, so a single one that is missed leaves
      // it waiting for good.
      if (event != EPOLL_EVT_OUT || waiter.sent) return;
      ++waiter.wake_ups;
      waiter.sent = waiter.socket->SendHere("after") > 0;
    }
    Socket* socket = nullptr;
    std::atomic<int> wake_ups = 0;
    std::atomic<bool> sent = false;
  };
  auto& waiter = test::Immortal<Waiter>();
  waiter.socket = &sender;
  // This replaces the callback that the Socket registered for itself, so wake-ups now reach the
  // waiter alone.
  port_->register_event_callback(sender.fd, &waiter, false, &Waiter::OnEvent);

  for (int connection = 0; connection < GetParam().connections; ++connection) {
    port_->OnEventDown(0);
    master_->Replace();
    // With the link down the send is refused. In the other cases the refusal has already happened,
    // and the sender must not write again before it is told.
    if (!GetParam().refused_before) {
      ASSERT_EQ(sender.Send("refused"), -1);
    }
    port_->OnEventUp(0);
  }

  std::string received;
  // Frames queued earlier may come first, so the bytes are gathered until they end with the
  // waiter's packet. The first read follows the last replacement, so nothing from an older
  // connection is among them.
  EXPECT_TRUE(test::WaitUntil([&] {
    received += master_->Take(3, 0);
    return received.ends_with("after");
  })) << "woken "
      << waiter.wake_ups << " times, " << received.size() << " bytes arrived";
  // The new connection's stream starts with a whole frame.
  ASSERT_GE(received.size(), 8u);
  // The marker follows the two length bytes of a frame header. Had the rest of a cut frame been
  // carried over, the letter a would stand here.
  EXPECT_EQ(received.substr(2, 2), "\xCD\xAB");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, ReplacedLink,
    testing::Values(Replacement{.name = "RefusedByTheOldConnection", .refused_before = true},
                    Replacement{.name = "RefusedDuringTheOutage"},
                    Replacement{.name = "ReplacedTwiceBeforeItHadRoom",
                                .refused_before = true,
                                .connections = 2}),
    [](const testing::TestParamInfo<Replacement>& info) { return info.param.name; });

// A refused sender posts nothing more and waits for its writable event. One lost wake-up would
// therefore leave its count above 0 and let the wait below run out.
TEST_F(L2Port, SendersThatWaitForTheirWakeUpNeverStall) {
  constexpr int kPackets = 1500;
  constexpr size_t kPacketSize = 200;
  StartWithMaster(UE_CLIENT_MODE, /*threads=*/4);
  struct Sender {
    static void Pump(int, const net::IPEndPoint&, int, void* argument) {
      auto& sender = *static_cast<Sender*>(argument);
      // Pump runs on the descriptor's thread both as a posted task and as the event callback, so
      // checking and lowering the count don't race. The check for 0 comes first because an event
      // may still arrive after the last packet.
      if (sender.left == 0 || sender.socket->SendHere(std::string(kPacketSize, 'x')) < 0) return;
      --sender.left;
      sender.socket->loop()->PostTask(FROM_HERE, [argument] { Pump(0, {}, 0, argument); });
    }
    Socket* socket = nullptr;
    std::atomic<int> left = kPackets;
  };
  std::vector<Sender*> senders;
  for (Socket* socket : {&Open(), &Open(), &Open()}) {
    Sender* sender = senders.emplace_back(&test::Immortal<Sender>());
    sender->socket = socket;
    port_->register_event_callback(socket->fd, sender, false, &Sender::Pump);
    socket->loop()->PostTask(FROM_HERE, [sender] { Sender::Pump(0, {}, 0, sender); });
  }
  // A packet is lost when the link blocks during its send, so only the senders' progress counts.
  size_t received = 0;
  EXPECT_TRUE(test::WaitUntil([&] {
    received += master_->Take(3, 0).size();
    // More than one send window must have come through, so the stream has been given new room at
    // least once while the senders ran.
    return received > test::NodeLink::kSendWindow &&
           std::ranges::all_of(senders, [](Sender* sender) { return sender->left == 0; });
  }));
}

TEST_F(L2Port, ThreadsAreSpreadOverTheDownlinksAndCountedBeyondTwenty) {
  StartWithMaster(APP_CLIENT_MODE, /*threads=*/24);
  Socket& even = OpenOn([](int index) { return index % 2 == 0 && index < 18; });
  Socket& odd = OpenOn([](int index) { return index % 2 == 1 && index > 20; });
  // With this setup threads are divided between two links by the parity of their index: even ones
  // send on link 0, the master, and odd ones on link 1. That link isn't up yet, so the odd
  // descriptor is refused.
  port_->SetSlaveDataLinkConfig({3, 2, {kDirectionDUL, kDirectionDL, kDirectionUL}});
  // The statistics count kilobits: 128 bytes are 1024 bits, or 1 kb.
  const std::string kilobit(128, 'x');
  EXPECT_EQ(even.Send(kilobit), 128);
  EXPECT_EQ(odd.Send(kilobit), -1);

  // The slave comes up on a thread that already owns a descriptor.
  Link& slave = NewLink(kHost + 1, odd.loop());
  port_->EnableLayerOneSlaveNode(slave.node_id, slave.loop, 1);
  // Index 0 belongs to the master. This call must change nothing: the odd descriptor is woken
  // once, and its bytes are still counted under link 1.
  port_->EnableLayerOneSlaveNode(slave.node_id, slave.loop, 0);
  SettleThreads();
  EXPECT_EQ(odd.writable, 1);
  EXPECT_EQ(odd.Send(kilobit + kilobit), 256);
  EXPECT_EQ(master_->Take(3, 136), Frame(kilobit));
  EXPECT_EQ(slave.Take(3, 264), Frame(kilobit + kilobit));

  EXPECT_EQ(Report(kLayerOneSlave), "Slave statistic(kb): 1 2 0 0 0 0 0 0");
  // A report clears its counters, so a second one right after it shows zeros.
  EXPECT_EQ(Report(kLayerOneSlave), "Slave statistic(kb): 0 0 0 0 0 0 0 0");
  // This report lists the first 18 threads only. The odd descriptor's thread lies beyond them, so
  // its 2 kb appear under its link above and not here.
  std::string threads = "L2 statistic(kb): ";
  for (int i = 0; i < 18; ++i) {
    threads += std::string(i ? ", " : "") + (i == QuicThreadPoolGetIndexByFd(even.fd) ? "1" : "0");
  }
  EXPECT_EQ(Report(kLayerTwoThreadThroughput), threads);
}

// Of the five frames, two go to the first descriptor and one to the second. The packet for id 3
// has no descriptor, and the one cut to 8 bytes is too short to hold a whole id; both are dropped
// without harm to the frame behind them.
TEST_F(L2Port, ADeviceSortsABatchByConnectionAndDropsTheRest) {
  StartWithMaster(UE_CLIENT_MODE);
  // The id needs more than 32 bits, so a lookup that kept only the lower half would miss it.
  Socket& first = Open(0x105'04030201);
  Socket& second = Open(2);
  const std::string a = Packet(0x105'04030201, "a");
  // With its 9-byte header this packet has 2904 bytes, the most that a frame carries.
  const std::string b = Packet(0x105'04030201, std::string(2895, 'b'));
  master_->Arrive(Frame(a) + Frame(Packet(2, "")) + Frame(Packet(3, "stranger")) +
                  Frame(Packet(2, "").substr(0, 8)) + Frame(b));
  EXPECT_THAT(first.packets.Await(2), ElementsAre(a, b));
  EXPECT_THAT(second.packets.Await(1), ElementsAre(Packet(2, "")));
  // Both packets came in one batch, so the descriptor gets a single event and must read until
  // nothing is left.
  EXPECT_EQ(first.readable, 1);
  EXPECT_EQ(first.peer.ToString(), "1.2.3.4:8888");
}

TEST_F(L2Port, AnAppServerListensForUnknownConnections) {
  StartWithMaster(APP_CLIENT_MODE);
  // In this mode the first descriptor, opened without a connection id, receives packets whose id
  // no other descriptor has.
  Socket& listener = Open();
  master_->Arrive(Frame(Packet(7, "hello")));
  Socket& older = Open(7);
  master_->Arrive(Frame(Packet(7, "older")));

  // The id passes to a successor before its first descriptor is closed.
  Socket& newer = Open(7);
  // Closing a descriptor may drop the entry for id 7 only if it still points to that descriptor.
  // Here it already points to the newer one, which must go on receiving. Once that one is closed
  // too, id 7 is unknown again and its packets go back to the listener.
  port_->close_socket(older.fd);
  master_->Arrive(Frame(Packet(7, "newer")));
  port_->close_socket(newer.fd);
  master_->Arrive(Frame(Packet(7, "again")));
  EXPECT_THAT(listener.packets.Await(2), ElementsAre(Packet(7, "hello"), Packet(7, "again")));
  EXPECT_THAT(older.packets.Await(1), ElementsAre(Packet(7, "older")));
  EXPECT_THAT(newer.packets.Await(1), ElementsAre(Packet(7, "newer")));

  Socket& last = Open(8);
  // Closing the listener takes the master link from the port: sends are refused and bring no
  // wake-up. The layer-1 node itself stays in its registry.
  port_->close_socket(listener.fd);
  EXPECT_EQ(last.Send("no master"), -1);
  EXPECT_NE(system_->L1LumoSocketBase()->getLumoSocketNodebyId(master_->node_id), nullptr);
  SettleThreads();
  EXPECT_EQ(last.writable, 0);
}

TEST_F(L2Port, PacketsThatMeetAClosedDescriptorAreDropped) {
  StartWithMaster(UE_CLIENT_MODE);
  Socket& socket = Open(7);
  test::LoopStall stall(socket.loop());
  // The close is queued on the stalled thread before the packet comes in, so the delivery lines up
  // behind it and meets a descriptor that is gone.
  socket.loop()->PostTask(FROM_HERE, [&] { port_->close_socket(socket.fd); });
  RunOn(master_->loop, [&] {
    L2PacketList packets;
    packets.push_back(std::make_unique<udpPacket>());
    // string::copy returns the number of bytes copied, which is at most the buffer's size, and
    // that becomes the packet's length.
    packets[0]->length = Packet(7, "late").copy(packets[0]->buffer(), udpPacket::kBufferSize);
    port_->parsedUdpIn(std::move(packets));
  });
  stall.Release();
  SettleThreads();
  // Waiting for 0 packets returns at once, so the threads have to be settled first for an empty
  // list to mean anything.
  EXPECT_THAT(socket.packets.Await(0), IsEmpty());
  // After the close the descriptor has no connection left, which reads as 0.
  EXPECT_EQ(RunOn(master_->loop, [&] { return port_->GetConnectionIdByfd(socket.fd); }), 0u);
}

}  // namespace
