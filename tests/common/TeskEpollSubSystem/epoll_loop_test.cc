#include "common/TeskEpollSubSystem/epoll_loop.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/callback.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"
#include "common/TeskEpollSubSystem/qc_epoll.h"
#include "common/TeskEpollSubSystem/thread_name.h"
#include "common/util/parameters.h"
#include "support/hex.h"
#include "support/io/loopback.h"
#include "support/io/loops.h"
#include "support/log_capture.h"
#include "support/run_on_loop.h"

namespace net {
namespace {

using test::Datagram;
using testing::ElementsAre;

std::string ThreadOf(int fd) { return QuicThreadPoolGetMessageLoop(fd)->thread_name(); }

TEST(ThreadPool, MapsEachDescriptorRangeToItsGroup) {
  qc_epoll_module_init({.downlink = 3, .uplink = 2, .total = 10});
  const std::pair<int, const char*> kCases[] = {
      {0x20000005, "dl_protocol_1"}, {0x3FFFFFFF, "dl_protocol_0"}, {0x40000001, "ul_protocol_1"},
      {0x60000000, "ul_protocol_0"}, {0x1FFFFFFF, "protocol_1"},    {12, "protocol_2"},
      {0, "thread_service_"},        {-3, "thread_service_"}};
  for (const auto& [fd, thread] : kCases) EXPECT_EQ(ThreadOf(fd), thread) << fd;
  EXPECT_EQ(QuicThreadPoolGetThreadCount(), 10);
  EXPECT_EQ(QuicThreadPoolGetIndexByFd(12), 7);
  EXPECT_EQ(QuicThreadPoolGetIndexByLoop(QuicThreadPoolGetMessageLoop(0x20000005)), 3);
  EXPECT_EQ(QuicThreadPoolGetIndexByLoop(QuicThreadPoolGetMessageLoop(0)), -1);
}

TEST(ThreadPool, GeneralThreadsStandInForAnEmptyGroup) {
  qc_epoll_module_init({.total = 20});
  EXPECT_EQ(ThreadOf(27), "protocol_7");
  EXPECT_EQ(ThreadOf(0x20000005), "protocol_17");
  EXPECT_EQ(ThreadOf(0x40000001), "protocol_5");
}

TEST(ThreadPool, RefusesToStartWithoutAGeneralThread) {
  EXPECT_EXIT(qc_epoll_module_init({.downlink = 1, .uplink = 1, .total = 2}),
              testing::ExitedWithCode(1), "general protocol thread");
}

struct Group {
  uint64_t connection_id;
  uint32_t pass;
  std::vector<std::string> datagrams;
  std::string thread;
  size_t strangers = 0;  // Of the datagrams, those that held a share of the strangers'.
};

// Owns one socket and records what the loop hands it.
class RecordingOwner : public UdpSocketOwner {
 public:
  static constexpr uint64_t kRedirectedId = 0xD1;
  // No connection has bound these ids.
  static constexpr uint64_t kFirstStrangerId = 0x10000;

  RecordingOwner() {
    uint16_t port = 0;
    EXPECT_EQ(qc_epoll_bind_and_listen(fd, test::Loopback(), port, this), 0);
    address = test::Loopback(port);
  }

  // Datagrams sent before this call wait in the socket.
  void StartEvents() {
    epoll_register_event_callback(0, fd, nullptr, false, [](int, const IPEndPoint&, int, void*) {});
  }

  // While held, the protocol thread that takes the next group waits in it, as it would behind a
  // long queue.
  void Hold(bool held) {
    {
      std::lock_guard lock(gate_lock_);
      held_ = held;
    }
    gate_.notify_all();
  }

  void add_socket_data(AddDataParam param) override {
    {
      std::unique_lock lock(gate_lock_);
      gate_.wait(lock, [this] { return !held_; });
    }
    Group group{
        param.connection_id, param.sequence, {}, CurrentThreadName(), param.strangers.count()};
    for (; !param.datagrams.empty(); param.datagrams.pop_front()) {
      const udpPacket& packet = param.datagrams.front().packet;
      group.datagrams.emplace_back(packet.buffer(), packet.length);
    }
    groups.Add(std::move(group));
  }
  void NotifyUdpCanWriteEvent(int, const IPEndPoint&) override { ++can_write_notices; }
  IdRoute RouteOf(uint64_t id) const override {
    return {.direct_target = id == kRedirectedId ? std::optional(fd + 1) : std::nullopt,
            .stranger = id >= kFirstStrangerId};
  }
  const char* WorkModeName() const override { return "TEST"; }

  const int fd = qc_epoll_create_udp_socket();
  IPEndPoint address;
  test::Collector<Group> groups;
  std::atomic<int> can_write_notices{0};

 private:
  std::mutex gate_lock_;
  std::condition_variable gate_;
  bool held_ = false;
};

class EpollLoopTest : public testing::Test {
 protected:
  static EpollLoop& StartPool() {
    qc_epoll_module_init({.total = 3});
    return *EpollLoopThreadPool::GetInstance()->GetEpollLoop();
  }

  // One datagram for each letter, which is its connection id. The result has the letter of each
  // datagram delivered, with a blank between groups and a bar between passes.
  std::string GroupingOf(std::string_view arrivals, size_t group_count) {
    auto& owner = test::Immortal<RecordingOwner>();
    for (const char id : arrivals) peer_.Send(owner.address, Datagram(id));
    owner.StartEvents();
    std::string text;
    std::optional<uint32_t> pass;
    for (const Group& group : owner.groups.Await(group_count)) {
      if (pass) text += group.pass == *pass ? " " : "|";
      pass = group.pass;
      text.append(group.datagrams.size(), static_cast<char>(group.connection_id));
    }
    return text;
  }

  int Send(int fd, const IPEndPoint& self, const IPEndPoint& peer) {
    return qc_epoll_send_socket_data("TEST", fd, "hello", 5, self, peer, {});
  }

  EpollLoop& loop_ = StartPool();
  RecordingOwner& owner_ = test::Immortal<RecordingOwner>();
  test::UdpPeer peer_;
};

TEST_F(EpollLoopTest, GroupsByConnectionIdWithEightIdsAPass) {
  EXPECT_EQ(GroupingOf("ABAC", 3), "AA B C");
  EXPECT_EQ(GroupingOf("ABCDEFGHI", 9), "A B C D E F G H|I");
  EXPECT_EQ(GroupingOf("ABCDEFGHA", 9), "A B C D E F G H|A");
  // More than one system call's worth.
  EXPECT_EQ(GroupingOf(std::string(70, 'A') + "BA", 2), std::string(71, 'A') + " B");
}

TEST_F(EpollLoopTest, DropsShortDatagramsCutsLongOnesAndCountsTheRest) {
  const std::string too_long = Datagram(7, std::string(3000, 'x'));
  for (const std::string& datagram :
       {Datagram(7, "ab"), Datagram(7, "a"), std::string(), too_long}) {
    peer_.Send(owner_.address, datagram);
  }
  owner_.StartEvents();
  const std::vector<Group> groups = owner_.groups.Await(1);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_THAT(groups[0].datagrams, ElementsAre(Datagram(7, "ab"), too_long.substr(0, 2904)));

  test::LogCapture log;
  loop_.DoReport(kEpollLoopThroughput);
  EXPECT_EQ(log.Count("sent=0(kb) read=22(kb)"), 1);  // 2,915 bytes.
  loop_.DoReport(kEpollLoopThroughput);
  EXPECT_EQ(log.Count("sent=0(kb) read=0(kb)"), 1);
}

// Forged first packets come from anyone at any rate and wait for the same thread as a connection's
// own datagrams; past their share they are dropped on reading, and the connection's still pass.
TEST_F(EpollLoopTest, StrangersPastTheirShareAreDroppedWhileAConnectionsDatagramsPass) {
  constexpr uint64_t kConnection = 5;
  constexpr size_t kChunk = 64;  // A part of the share.
  param_stranger_datagram_limit.set(4 * kChunk);
  const size_t stranger_count = StrangerShare::limit() + 3 * kChunk;
  owner_.Hold(true);
  owner_.StartEvents();
  size_t sent = 0;
  size_t connection_sent = 0;
  for (size_t stranger = 0; stranger < stranger_count;) {
    for (size_t i = 0; i < kChunk; ++i, ++stranger) {
      peer_.Send(owner_.address, Datagram(RecordingOwner::kFirstStrangerId + stranger));
      if (stranger % 10 == 0) {
        peer_.Send(owner_.address, Datagram(kConnection, "n" + std::to_string(stranger)));
        ++connection_sent;
      }
    }
    sent = stranger + connection_sent;
    // Each chunk read before the next, so that the socket's buffer loses none of them.
    ASSERT_TRUE(test::WaitUntil([&] {
      return UdpPacketList::Backlog() + StrangerShare::refused() == sent;
    })) << UdpPacketList::Backlog()
        << " " << StrangerShare::refused() << " " << sent;
  }
  EXPECT_EQ(StrangerShare::held(), StrangerShare::limit());
  EXPECT_EQ(StrangerShare::refused(), stranger_count - StrangerShare::limit());
  EXPECT_EQ(UdpPacketList::Backlog(), StrangerShare::limit() + connection_sent);

  owner_.Hold(false);
  const size_t expected = sent - StrangerShare::refused();
  size_t connection_received = 0;
  size_t stranger_received = 0;
  ASSERT_TRUE(test::WaitUntil([&] {
    connection_received = stranger_received = 0;
    for (const Group& group : owner_.groups.Await(0)) {
      const bool stranger = group.connection_id >= RecordingOwner::kFirstStrangerId;
      EXPECT_EQ(group.strangers, stranger ? group.datagrams.size() : 0u);
      (stranger ? stranger_received : connection_received) += group.datagrams.size();
    }
    return connection_received + stranger_received == expected;
  }));
  EXPECT_EQ(connection_received, connection_sent);
  EXPECT_EQ(stranger_received, StrangerShare::limit());
  // Once handled, they hold nothing.
  EXPECT_TRUE(test::WaitUntil([] { return StrangerShare::held() == 0; }));
}

// Counts the tasks that one loop runs, from the moment it is added on that loop's thread.
class TaskCounter final : public base::MessageLoop::TaskObserver {
 public:
  explicit TaskCounter(base::MessageLoop* loop) : loop_(loop) {
    test::RunOn(loop_, [this] { loop_->AddTaskObserver(this); });
  }
  ~TaskCounter() override {
    test::RunOn(loop_, [this] { loop_->RemoveTaskObserver(this); });
  }
  void WillProcessTask(const base::PendingTask&) override {}
  void DidProcessTask(const base::PendingTask&) override { ++count_; }
  size_t count() const { return count_.load(); }

 private:
  base::MessageLoop* const loop_;
  std::atomic<size_t> count_{0};
};

// Each stranger's first packet names an id of its own, so each is a group of its own. The groups of
// a pass that wait at the socket's own thread reach it in one task, not in a task each.
TEST_F(EpollLoopTest, StrangersGroupsReachTheSocketsThreadATaskAPass) {
  constexpr size_t kStrangers = 8 * 16;
  for (size_t i = 0; i < kStrangers; ++i) {
    peer_.Send(owner_.address, Datagram(RecordingOwner::kFirstStrangerId + i));
  }
  const TaskCounter tasks(QuicThreadPoolGetMessageLoop(owner_.fd));
  owner_.StartEvents();
  const std::vector<Group> groups = owner_.groups.Await(kStrangers);
  ASSERT_EQ(groups.size(), kStrangers);
  std::set<uint32_t> passes;
  for (const Group& group : groups) passes.insert(group.pass);
  // Read whole from the socket, they come eight groups a pass.
  ASSERT_LE(passes.size(), kStrangers / 4);
  // Beside the passes' tasks, the one that added the counter and perhaps a timer's.
  constexpr size_t kOtherTasks = 4;
  EXPECT_LE(tasks.count(), passes.size() + kOtherTasks);
}

TEST_F(EpollLoopTest, ChoosesTheThreadForEachGroupAlone) {
  peer_.Send(owner_.address, Datagram(RecordingOwner::kRedirectedId));
  peer_.Send(owner_.address, Datagram(5));
  owner_.StartEvents();
  const std::vector<Group> groups = owner_.groups.Await(2);
  ASSERT_EQ(groups.size(), 2u);
  for (const Group& group : groups) {
    EXPECT_EQ(group.thread, ThreadOf(group.connection_id == 5 ? owner_.fd : owner_.fd + 1));
  }
}

TEST_F(EpollLoopTest, ALongBurstIsReadToItsEndInOrder) {
  // More than the loop reads for one event. The socket holds it unless the kernel caps its buffer.
  int buffer_size = 0;
  socklen_t option_size = sizeof(buffer_size);
  getsockopt(owner_.fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, &option_size);
  const int count = std::min(1500, buffer_size / 2048);
  std::vector<std::string> sent;
  for (int i = 0; i < count; ++i) {
    peer_.Send(owner_.address, sent.emplace_back(Datagram(1, "n" + std::to_string(i))));
  }
  owner_.StartEvents();

  std::vector<std::string> received;
  EXPECT_TRUE(test::WaitUntil([&] {
    received.clear();
    for (const Group& group : owner_.groups.Await(1)) {
      received.insert(received.end(), group.datagrams.begin(), group.datagrams.end());
    }
    return received.size() >= sent.size();
  }));
  EXPECT_EQ(received, sent);
}

// A flood keeps the listening socket full, and whatever it cannot hold while the receive thread is
// off its processor is lost, the datagrams of the connections already in with the rest.
TEST_F(EpollLoopTest, ABurstOfManyMegabytesWaitsWholeInTheSocketWhileNothingReadsIt) {
  constexpr size_t kCount = 6'000;  // About 14 MB in the socket, past what the system allows.
  const std::string payload(1'000, 'b');
  for (size_t i = 0; i < kCount; ++i) peer_.Send(owner_.address, Datagram(1, payload));
  owner_.StartEvents();
  size_t received = 0;
  EXPECT_TRUE(test::WaitUntil([&] {
    received = 0;
    for (const Group& group : owner_.groups.Await(1)) received += group.datagrams.size();
    return received == kCount;
  })) << received;
}

TEST_F(EpollLoopTest, RefusedSendsDoNotCountAsBlocked) {
  EXPECT_EQ(Send(peer_.fd(), peer_.address(), owner_.address), -1);
  EXPECT_EQ(Send(owner_.fd, test::Loopback(owner_.address.port() + 1), peer_.address()), -1);
  disabled_ue_net.set(1);
  EXPECT_EQ(Send(owner_.fd, owner_.address, peer_.address()), -1);
  EXPECT_FALSE(loop_.IsUdpSendBlocked());

  disabled_ue_net.set(0);
  EXPECT_EQ(Send(owner_.fd, owner_.address, peer_.address()), 5);
  EXPECT_EQ(peer_.Receive().value().source, owner_.address);
}

TEST_F(EpollLoopTest, EachBlockedSendBringsOneNoticeHoweverLongAgoTheLastWas) {
  owner_.StartEvents();
  size_t delivered = 0;
  const auto raise_event = [&] {
    peer_.Send(owner_.address, Datagram(1));
    owner_.groups.Await(++delivered);
  };
  // The long quiet run lets the loop stop watching for writability.
  int failures = 0;
  for (const int quiet_events : {3, 1100, 3}) {
    EXPECT_EQ(Send(owner_.fd, owner_.address, test::Loopback(0)), -1);
    // The port marks the send as blocked once it has noted the descriptor; the loop leaves it.
    EXPECT_FALSE(loop_.IsUdpSendBlocked());
    qc_epoll_set_send_blocked();
    ++failures;
    for (int i = 0; i < quiet_events; ++i) raise_event();
    EXPECT_EQ(owner_.can_write_notices, failures);
    EXPECT_FALSE(loop_.IsUdpSendBlocked());
  }
}

TEST_F(EpollLoopTest, WritableEventsWaitUntilTheNetIsOpenAgain) {
  owner_.StartEvents();
  size_t delivered = 0;
  const auto raise_event = [&] {
    peer_.Send(owner_.address, Datagram(1));
    owner_.groups.Await(++delivered);
  };
  disabled_ue_net.set(1);
  EXPECT_EQ(Send(owner_.fd, owner_.address, peer_.address()), -1);
  qc_epoll_set_send_blocked();
  // The second delivery comes after the whole of the first event.
  raise_event();
  raise_event();
  EXPECT_EQ(owner_.can_write_notices, 0);
  EXPECT_TRUE(loop_.IsUdpSendBlocked());

  disabled_ue_net.set(0);
  raise_event();
  EXPECT_TRUE(test::WaitUntil([&] { return owner_.can_write_notices == 1; }));
  EXPECT_FALSE(loop_.IsUdpSendBlocked());
  EXPECT_EQ(Send(owner_.fd, owner_.address, peer_.address()), 5);
}

// Registration locks the table and then the epoll server, the other way round from a dispatch.
TEST_F(EpollLoopTest, SocketsComeAndGoOnOtherThreadsWhileTheLoopReads) {
  owner_.StartEvents();
  std::jthread flood([&](std::stop_token stop) {
    while (!stop.stop_requested()) peer_.Send(owner_.address, Datagram(3));
  });
  const auto churn = [&] {
    for (int i = 0; i < 100; ++i) {
      const int fd = qc_epoll_create_udp_socket();
      uint16_t port = 0;
      ASSERT_EQ(qc_epoll_bind_and_listen(fd, test::Loopback(), port, &owner_), 0);
      epoll_register_event_callback(0, fd, nullptr, false,
                                    [](int, const IPEndPoint&, int, void*) {});
      peer_.Send(test::Loopback(port), Datagram(4));
      EXPECT_EQ(qc_epoll_close_socket(fd), 0);

      int relay[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, relay), 0);
      epoll_register_tesk_relay(true, relay[0], {});
      epoll_register_event_callback(0, relay[0], nullptr, true,
                                    [](int, const IPEndPoint&, int, void*) {});
      epoll_register_tesk_relay(false, relay[0], {});
      close(relay[0]);
      close(relay[1]);
    }
  };
  { std::jthread threads[] = {std::jthread(churn), std::jthread(churn), std::jthread(churn)}; }
  flood.request_stop();
  flood.join();

  // While the flood drains, a datagram may be dropped as a full buffer would drop it.
  EXPECT_TRUE(test::WaitUntil([&] {
    peer_.Send(owner_.address, Datagram(9));
    const std::vector<Group> groups = owner_.groups.Await(1);
    return std::ranges::any_of(groups, [](const Group& group) { return group.connection_id == 9; });
  }));
}

TEST_F(EpollLoopTest, RelayEventsReachTheServiceThreadOneBitATask) {
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ASSERT_EQ(write(sockets[1], "x", 1), 1);
  using Events = test::Collector<int>;
  auto& events = test::Immortal<Events>();
  epoll_register_tesk_relay(true, sockets[0], {});
  epoll_register_event_callback(0, sockets[0], &events, true,
                                [](int, const IPEndPoint&, int event, void* argument) {
                                  EXPECT_EQ(CurrentThreadName(), "thread_service_");
                                  static_cast<Events*>(argument)->Add(event);
                                });
  EXPECT_THAT(events.Await(2), ElementsAre(EPOLL_EVT_IN, EPOLL_EVT_OUT));

  EpollEvent all{EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP};
  loop_.OnEvent(sockets[0], &all);
  EXPECT_THAT(events.Await(5), ElementsAre(1, 2, 1, 2, 4));

  epoll_register_tesk_relay(false, sockets[0], {});
  EXPECT_EQ(qc_epoll_close_socket(sockets[0]), -1);
  EXPECT_EQ(close(sockets[0]), 0);
}

TEST_F(EpollLoopTest, FindsALayerTwoFrameOnlyWhenAllItsFieldsFit) {
  const std::string datagram = test::FromHex("cdab 3412 cdab 04030201 0c 0807060504030281");
  EXPECT_FALSE(EpollLoop::DumpL2DataPacketInfor(datagram));
  param_encrypt_disabled.set(1);
  const L2FrameTrace frame = EpollLoop::DumpL2DataPacketInfor(datagram).value();
  EXPECT_EQ(frame.length, 0x1234);
  EXPECT_EQ(frame.sequence, 0x01020304u);
  EXPECT_EQ(frame.connection_id, 0x8102030405060708u);
  EXPECT_FALSE(EpollLoop::DumpL2DataPacketInfor(datagram.substr(0, datagram.size() - 1)));
  EXPECT_FALSE(EpollLoop::DumpL2DataPacketInfor(datagram.substr(3)));
}

}  // namespace
}  // namespace net
