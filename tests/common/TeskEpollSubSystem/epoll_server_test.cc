#include "common/TeskEpollSubSystem/epoll_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "common/TeskEpollSubSystem/quic_socket_utils.h"
#include "net/base/net_util.h"
#include "support/io/loopback.h"

namespace net {
namespace {

using testing::ElementsAre;

// Takes its events and its time from the test, and records how long it would have waited.
class ScriptedServer : public EpollServer {
 public:
  int64_t NowInUsec() const override { return now; }

  void Dispatch(std::vector<int> readable = {}) {
    readable_ = std::move(readable);
    WaitForEventsAndExecuteCallbacks();
  }

  int64_t now = 1'000'000;
  int last_wait_ms = -2;

 private:
  int epoll_wait_impl(int, epoll_event* events, int, int timeout_in_ms) override {
    last_wait_ms = timeout_in_ms;
    for (const int fd : readable_) *events++ = {EPOLLIN, {.fd = fd}};
    return static_cast<int>(readable_.size());
  }

  std::vector<int> readable_;
};

class Registrant : public EpollCallbackInterface {
 public:
  Registrant(std::string name, std::vector<std::string>& calls) : name_(name), calls_(calls) {}

  void OnRegistration(EpollServer*, int, uint32_t) override { Note("registered"); }
  void OnModification(int, uint32_t mask) override {
    Note("mask " + EpollServer::EventMaskToString(mask));
  }
  void OnEvent(int, EpollEvent* event) override {
    Note(EpollServer::EventMaskToString(event->in_events));
    if (on_event) std::exchange(on_event, nullptr)(*event);
  }
  void OnUnregistration(int, bool replaced) override { Note(replaced ? "replaced" : "removed"); }
  void OnShutdown(EpollServer*, int) override { Note("shut down"); }

  std::function<void(EpollEvent&)> on_event;

 private:
  void Note(const std::string& call) { calls_.push_back(name_ + " " + call); }

  std::string name_;
  std::vector<std::string>& calls_;
};

class EpollServerTest : public testing::Test {
 protected:
  EpollServerTest() {
    server_->RegisterFDForRead(fd_a_, &a_);
    server_->RegisterFDForRead(fd_b_, &b_);
    server_->set_timeout_in_us(5'000'000);
    calls_.clear();
  }

  std::vector<std::string> TakeCalls() { return std::exchange(calls_, {}); }

  test::UdpPeer sockets_[2];
  const int fd_a_ = sockets_[0].fd();
  const int fd_b_ = sockets_[1].fd();
  std::vector<std::string> calls_;
  Registrant a_{"a", calls_};
  Registrant b_{"b", calls_};
  std::unique_ptr<ScriptedServer> server_ = std::make_unique<ScriptedServer>();
};

TEST_F(EpollServerTest, DispatchesInReverseOrderAndSkipsWhatACallbackUnregistered) {
  server_->Dispatch({fd_a_, fd_b_});
  EXPECT_THAT(TakeCalls(), ElementsAre("b EPOLLIN ", "a EPOLLIN "));

  b_.on_event = [&](EpollEvent& event) {
    server_->UnregisterFD(fd_a_);
    server_->UnregisterFD(fd_b_);
    EXPECT_EQ(server_->NumFDsRegistered(), 1);  // Its own entry outlives the call.
    event.out_ready_mask = EPOLLIN;
  };
  server_->Dispatch({fd_a_, fd_b_});
  server_->Dispatch({fd_a_, fd_b_});
  EXPECT_THAT(TakeCalls(), ElementsAre("b EPOLLIN ", "a removed", "b removed"));
  EXPECT_EQ(server_->NumFDsRegistered(), 0);
  server_->VerifyReadyList();
}

TEST_F(EpollServerTest, ReadyDescriptorsAreCalledAgainWithoutWaiting) {
  a_.on_event = [](EpollEvent& event) { event.out_ready_mask = EPOLLOUT; };
  server_->Dispatch({fd_a_});
  EXPECT_EQ(server_->last_wait_ms, 5000);
  EXPECT_TRUE(server_->IsFDReady(fd_a_));
  server_->SetFDReady(fd_b_, EPOLLPRI);
  server_->VerifyReadyList();
  server_->Dispatch({fd_b_});
  EXPECT_EQ(server_->last_wait_ms, 0);
  EXPECT_THAT(TakeCalls(), ElementsAre("a EPOLLIN ", "b EPOLLIN EPOLLPRI ", "a EPOLLOUT "));

  server_->SetFDReady(fd_b_, EPOLLIN);
  server_->SetFDNotReady(fd_b_);
  server_->Dispatch();
  EXPECT_EQ(server_->last_wait_ms, 5000);
  EXPECT_THAT(TakeCalls(), ElementsAre());
}

TEST_F(EpollServerTest, TellsRegistrantsOfEveryChange) {
  EXPECT_TRUE(fcntl(fd_a_, F_GETFL) & O_NONBLOCK);
  server_->StartWrite(fd_a_);
  server_->StopRead(fd_a_);
  server_->ModifyCallback(fd_a_, EPOLLIN | EPOLLET);
  server_->RegisterFDForWrite(fd_a_, &b_);
  server_->UnregisterFD(fd_b_);
  server_->StartRead(fd_b_);
  server_.reset();
  EXPECT_THAT(TakeCalls(),
              ElementsAre("a mask EPOLLIN EPOLLOUT ", "a mask EPOLLOUT ", "a mask EPOLLIN EPOLLET ",
                          "a replaced", "b registered", "b removed", "b shut down"));
}

TEST_F(EpollServerTest, RoundsTheWaitToMilliseconds) {
  const std::pair<int64_t, int> kCases[] = {
      {0, 0}, {1, 1}, {1999, 1}, {-5, -1}, {1'234'000'000, 1'234'000}};
  for (const auto& [timeout_in_us, wait_ms] : kCases) {
    server_->set_timeout_in_us(timeout_in_us);
    server_->Dispatch();
    EXPECT_EQ(server_->last_wait_ms, wait_ms) << timeout_in_us;
  }
}

TEST_F(EpollServerTest, AlarmsBoundTheWaitAndRunOnceADispatch) {
  struct Alarm : EpollAlarm {
    int64_t OnAlarm() override {
      EpollAlarm::OnAlarm();
      ++runs;
      return next_time;
    }
    int64_t next_time = 0;
    int runs = 0;
  } repeating, outliving;

  repeating.next_time = server_->now + 20'001;
  server_->RegisterAlarm(server_->now + 20'000, &repeating);
  server_->RegisterAlarm(server_->now + 900'000, &outliving);
  {
    Alarm destroyed_early;
    server_->RegisterAlarm(server_->now, &destroyed_early);
  }
  server_->Dispatch();
  EXPECT_EQ(server_->last_wait_ms, 20);
  EXPECT_EQ(repeating.runs, 0);

  server_->now += 30'000;
  server_->Dispatch();
  EXPECT_EQ(repeating.runs, 1);
  repeating.next_time = 0;
  server_->Dispatch();
  EXPECT_EQ(server_->last_wait_ms, 0);
  EXPECT_EQ(repeating.runs, 2);
  EXPECT_FALSE(server_->ContainsAlarm(&repeating));

  server_.reset();
  EXPECT_FALSE(outliving.registered());
  EXPECT_EQ(outliving.runs, 0);
}

TEST(EpollServer, WakeEndsAnEndlessWait) {
  EpollServer server;
  server.set_timeout_in_us(-1);
  std::jthread waker([&] { server.Wake(); });
  server.WaitForEventsAndExecuteCallbacks();
}

TEST(QuicSocketUtils, ReadsBothAddressesAndCutsToTheBuffer) {
  test::UdpPeer sender, receiver;
  ASSERT_EQ(QuicSocketUtils::SetGetAddressInfo(receiver.fd(), AF_INET6), 0);
  ASSERT_TRUE(QuicSocketUtils::SetReceiveBufferSize(receiver.fd(), 2 << 20));
  char buffer[2904];
  IPAddressNumber self;
  IPEndPoint peer;
  uint64_t dropped = 42;
  const auto read = [&] {
    return QuicSocketUtils::ReadPacket(receiver.fd(), buffer, sizeof(buffer), &dropped, &self,
                                       &peer);
  };

  const std::string long_datagram(3000, 'x');
  const WriteResult result = QuicSocketUtils::WritePacket(sender.fd(), long_datagram.data(), 3000,
                                                          {127, 0, 0, 9}, receiver.address());
  EXPECT_EQ(result.status, WRITE_OK);
  EXPECT_EQ(result.bytes_written, 3000);
  EXPECT_EQ(read(), 2904);
  EXPECT_EQ(peer, IPEndPoint({127, 0, 0, 9}, sender.address().port()));
  EXPECT_EQ(self, receiver.address().address());

  QuicSocketUtils::WritePacket(sender.fd(), "", 0, {}, receiver.address());
  EXPECT_EQ(read(), 0);
  EXPECT_EQ(peer, sender.address());
  EXPECT_EQ(dropped, 42u);

  SetNonBlocking(receiver.fd());
  EXPECT_EQ(read(), -1);
  const WriteResult refused =
      QuicSocketUtils::WritePacket(sender.fd(), "x", 1, {}, test::Loopback());
  EXPECT_EQ(refused.status, WRITE_ERROR);
  EXPECT_EQ(refused.error_code, EINVAL);
}

TEST(QuicSocketUtils, DecodesControlMessages) {
  alignas(cmsghdr) char control[64] = {};
  msghdr header{};
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  const IPAddressNumber ipv6 = ConvertIPv4NumberToIPv6Number({10, 1, 2, 3});
  cmsghdr* const first = CMSG_FIRSTHDR(&header);
  EXPECT_EQ(QuicSocketUtils::SetIpInfoInCmsg(ipv6, first), 20u);
  EXPECT_EQ(first->cmsg_len, 36u);
  uint64_t dropped = 0;
  EXPECT_FALSE(QuicSocketUtils::GetOverflowFromMsghdr(&header, &dropped));

  cmsghdr* const second = CMSG_NXTHDR(&header, first);
  second->cmsg_len = CMSG_LEN(4);
  second->cmsg_type = SO_RXQ_OVFL;
  std::memset(CMSG_DATA(second), 0xFF, 4);
  EXPECT_TRUE(QuicSocketUtils::GetOverflowFromMsghdr(&header, &dropped));
  EXPECT_EQ(dropped, UINT64_MAX);
  EXPECT_EQ(QuicSocketUtils::GetAddressFromMsghdr(&header), ipv6);
}

// A run to a destination that takes no datagram at all is that destination's fault: runs to other
// peers go on leaving as segmented messages. It needs a process in which no other test has turned
// segmentation off: CTest gives each test a process of its own.
TEST(QuicSocketUtils, ARefusedDestinationLeavesSegmentationOn) {
  ASSERT_TRUE(QuicSocketUtils::SegmentsRuns()) << "an earlier test in this process turned it off";
  const test::UdpPeer peer, sender;
  const IPEndPoint nowhere = test::Loopback();
  const std::string bytes(100, 'a');
  std::vector<OutgoingPacket> packets;
  for (const IPEndPoint* to : {&nowhere, &nowhere, &peer.address(), &peer.address()}) {
    packets.push_back({bytes.data(), bytes.size(), to, {}});
  }
  QuicSocketUtils::WritePackets(sender.fd(), {}, packets);
  for (size_t i = 0; i < packets.size(); ++i) {
    const WriteResult& result = packets[i].result;
    if (packets[i].peer_address == &nowhere) {
      EXPECT_EQ(result.status, WRITE_ERROR) << i;
      EXPECT_EQ(result.error_code, EINVAL) << i;
    } else {
      EXPECT_EQ(result.status, WRITE_OK) << i;
    }
  }
  for (int i = 0; i < 2; ++i) {
    const auto received = peer.Receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->bytes, bytes);
  }
  EXPECT_TRUE(QuicSocketUtils::SegmentsRuns());
}

// Runs to one peer may leave as segmented messages; a socket that cannot send those (one without
// UDP checksums) sends each datagram alone. The peers see the same datagrams either way.
TEST(QuicSocketUtils, WritesABatchAsSeparateWritesWould) {
  const test::UdpPeer first, second, plain_sender, unchecked_sender;
  const int off = 1;
  ASSERT_EQ(setsockopt(unchecked_sender.fd(), SOL_SOCKET, SO_NO_CHECK, &off, sizeof(off)), 0);
  const IPEndPoint nowhere = test::Loopback();
  const struct {
    const IPEndPoint* peer;
    std::string bytes;
  } kPackets[] = {
      {&first.address(), std::string(100, 'a')},
      {&first.address(), std::string(100, 'b')},
      {&first.address(), std::string(40, 'c')},
      {&first.address(), std::string(100, 'd')},
      {&nowhere, "refused"},
      {&second.address(), std::string(100, 'e')},
      {&first.address(), std::string(100, 'f')},
      {&first.address(), std::string(120, 'g')},
  };
  for (const test::UdpPeer* sender : {&plain_sender, &unchecked_sender}) {
    std::vector<OutgoingPacket> packets;
    for (const auto& packet : kPackets) {
      packets.push_back({packet.bytes.data(), packet.bytes.size(), packet.peer, {}});
    }
    QuicSocketUtils::WritePackets(sender->fd(), {}, packets);
    EXPECT_EQ(QuicSocketUtils::SegmentsRuns(), sender == &plain_sender);
    std::vector<std::string> to_first, to_second;
    for (size_t i = 0; i < packets.size(); ++i) {
      const WriteResult& result = packets[i].result;
      if (kPackets[i].peer == &nowhere) {
        EXPECT_EQ(result.status, WRITE_ERROR);
        EXPECT_EQ(result.error_code, EINVAL);
        continue;
      }
      EXPECT_EQ(result.status, WRITE_OK) << i;
      EXPECT_EQ(result.bytes_written, static_cast<int>(kPackets[i].bytes.size())) << i;
      (kPackets[i].peer == &first.address() ? to_first : to_second).push_back(kPackets[i].bytes);
    }
    for (const auto& [peer, expected] :
         {std::pair(&first, to_first), std::pair(&second, to_second)}) {
      for (const std::string& bytes : expected) {
        const auto received = peer->Receive();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->bytes, bytes);
        EXPECT_EQ(received->source, sender->address());
      }
    }
  }
}

}  // namespace
}  // namespace net
