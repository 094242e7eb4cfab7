#include <latch>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/message_loop/message_loop.h"
#include "datagram_test.h"
#include "support/hex.h"

namespace test {
namespace {

using DatagramTransfer = DatagramModeTest;
using DatagramSend = DatagramTest;
using DatagramFetch = DatagramTest;

INSTANTIATE_TEST_SUITE_P(, DatagramTransfer, testing::Bool(), DatagramModeTest::Name);

// A message of these entries, to `to` when it is given.
msghdr Message(std::span<iovec> entries, SocketAddress* to = nullptr) {
  msghdr message{};
  if (to) {
    message.msg_name = &to->address;
    message.msg_namelen = SocketAddress::kSize;
  }
  message.msg_iov = entries.data();
  message.msg_iovlen = entries.size();
  return message;
}

// SO_ERROR, which reads the pending error once.
int PendingError(int fd) {
  int error = -1;
  socklen_t length = sizeof(error);
  EXPECT_EQ(LumoGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, &length), 0);
  return error;
}

// A send that the API refuses, as an application sees it: whatever the socket's cause, -1 with
// ENETUNREACH in errno and in SO_ERROR, once.
void ExpectRefusedAsUnreachable(int fd, int result) {
  EXPECT_EQ(result, -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(PendingError(fd), ENETUNREACH);
  EXPECT_EQ(PendingError(fd), 0);
}

TEST_P(DatagramTransfer, FramesEachDatagramOnOneStream) {
  link_.server().Intercept(kFirstDeviceStream);
  const int fd = Bound(device_, 4000);
  EXPECT_EQ(SendTo(fd, "hello", server_address_), 5);
  EXPECT_EQ(link_.server().Read(kFirstDeviceStream, 13),
            FromHex("0D 00 CD AB 01 00 00 00 68 65 6C 6C 6F"));

  link_.Settle();
  const auto record =
      server_.manager().GetSocketConnectionCtrlInfor(kConnectionId, kFirstDeviceStream);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->protocol, 17u);
  EXPECT_EQ(record->source.ToString(), "10.0.0.1:4000");
  EXPECT_EQ(record->destination.ToString(), "0.0.0.5:80");

  ASSERT_EQ(LumoConnect(fd, SocketAddress(server_address_), SocketAddress::kSize), 0);
  char text[] = "abc";
  const iovec pieces[] = {{text, 1}, {text + 1, 2}};
  EXPECT_EQ(LumoWritev(fd, pieces, 2), 3);
  EXPECT_EQ(link_.server().Read(kFirstDeviceStream, 11), Framed("abc"));
}

TEST_P(DatagramTransfer, CarriesEverySizeWholeAndInOrderBothWays) {
  std::vector<std::string> payloads;
  for (int round = 0; round < 10; ++round) {
    for (size_t size : {1, 8'185, 20'000, 32'759}) {
      payloads.push_back(Pattern(size + round).substr(round));
    }
  }
  const auto transfer = [&](int from, SocketAddress source, int to, SocketAddress destination) {
    std::jthread sender([&] {
      for (const std::string& payload : payloads) {
        ASSERT_EQ(SendTo(from, payload, destination), static_cast<int>(payload.size())) << errno;
      }
    });
    for (const std::string& payload : payloads) {
      ASSERT_EQ(ReceiveFrom(to), (Datagram{payload, source.text()}));
    }
  };
  const int fd = Bound(device_, 4000);
  EXPECT_EQ(SendTo(fd, Pattern(32'760), server_address_), -1);
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 0u);

  transfer(fd, {kDeviceId, 4000}, socket_, server_address_);
  transfer(socket_, server_address_, fd, {kDeviceId, 4000});
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 1u);

  EXPECT_EQ(LumoClose(fd), 0);
  EXPECT_EQ(LumoClose(socket_), 0);
  EXPECT_EQ(FreeDescriptors(), free_at_start_);
  EXPECT_TRUE(WaitUntil([&] { return pool().fd_count() == 0; }));
  EXPECT_TRUE(WaitForFetched(0));
}

TEST_P(DatagramTransfer, PeeksAndTruncatesOneDatagramAtATime) {
  const std::string first = Pattern(100);
  Announce(257, 4000, Framed(first) + Framed("") + Framed("next") + Framed("ABCDEFGHIJKLMNO"));
  EXPECT_EQ(ReceiveFrom(socket_, MSG_PEEK), (Datagram{first, "10.0.0.1:4000"}));
  EXPECT_EQ(ReceiveFrom(socket_, MSG_PEEK, 10).bytes, first.substr(0, 10));
  EXPECT_EQ(ReceiveFrom(socket_, 0, 40).bytes, first.substr(0, 40));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "next");

  std::string room(35, '-');
  iovec entries[] = {{room.data(), 10}, {room.data() + 10, 20}, {room.data() + 30, 5}};
  msghdr message = Message(entries);
  EXPECT_EQ(LumoRecvMsg(socket_, &message, 0), 15);
  EXPECT_EQ(room, "ABCDEFGHIJKLMNO" + std::string(15, '\0') + "-----");

  // That read had no room for a source.
  EXPECT_FALSE(IsReadable(socket_));
  EXPECT_EQ(pool().total_recv_consumed_buffer(), 0u);
}

TEST_P(DatagramTransfer, DeliversDataThatCameBeforeItsConnectRecord) {
  link_.device().Write(257, Framed("early") + Framed("too"));
  ASSERT_TRUE(WaitUntil([&] { return link_.server().IsStreamOpen(257); }));
  EXPECT_FALSE(IsReadable(socket_));
  link_.device().WriteRecord(Record(net::kDatagramProtocol, 257));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "early");
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "too");
}

TEST_P(DatagramTransfer, ServesRemotesOfSeveralThreadsToSeveralReaders) {
  constexpr int kEach = 300;
  const auto ask = [&](const SocketHost* host) {
    const int fd = Bound(*host);
    for (int i = 0; i < kEach; ++i) {
      const std::string text = std::to_string(host->id() + i);
      ASSERT_GT(SendTo(fd, text, server_address_), 0) << errno;
      ASSERT_EQ(ReceiveFrom(fd).bytes, text);
    }
  };
  const auto echo = [&] {
    for (int i = 0; i < kEach; ++i) {
      char bytes[16];
      SocketAddress source;
      socklen_t length = 0;
      const int count = LumoRecvFrom(socket_, bytes, sizeof(bytes), 0, source, &length);
      ASSERT_GT(count, 0) << errno;
      ASSERT_EQ(SendTo(socket_, {bytes, static_cast<size_t>(count)}, source), count) << errno;
    }
  };
  const std::jthread threads[] = {std::jthread(ask, &device_), std::jthread(ask, &other_),
                                  std::jthread(echo), std::jthread(echo)};
}

TEST_P(DatagramTransfer, TwoSendersToANewRemoteOpenOneStream) {
  const int fd = Bound(device_);
  for (uint16_t remotes = 1; remotes <= 20; ++remotes) {
    std::latch start(2);
    const auto send = [&] {
      start.arrive_and_wait();
      EXPECT_EQ(SendTo(fd, "x", {kServerId, static_cast<uint16_t>(1000 + remotes)}), 1);
    };
    std::jthread second(send);
    send();
    second.join();
    ASSERT_EQ(link_.device().OpenApplicationStreams(), remotes);
  }
}

// The largest datagram, 32,759 bytes, goes whole; one byte more is refused as unreachable, as the
// first send of a socket or after others, and the next datagram goes as if nothing had happened.
TEST_P(DatagramTransfer, ADatagramAboveTheLargestIsRefusedAndTheNextOneGoes) {
  const std::string largest = Pattern(32'759);
  const std::string too_long = largest + "!";
  const int fd = Bound(device_);
  ExpectRefusedAsUnreachable(fd, SendTo(fd, too_long, server_address_));
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 0u);
  EXPECT_EQ(SendTo(fd, "first", server_address_), 5);
  // Without fetch-ahead the largest fills the stream's first window until it is read.
  std::jthread reader([&] {
    EXPECT_EQ(ReceiveFrom(socket_).bytes, "first");
    EXPECT_EQ(ReceiveFrom(socket_).bytes, largest);
  });
  EXPECT_EQ(SendTo(fd, largest, server_address_), 32'759);
  ExpectRefusedAsUnreachable(fd, SendTo(fd, too_long, server_address_, MSG_DONTWAIT));
  ExpectRefusedAsUnreachable(fd, SendTo(fd, too_long, server_address_));
  reader.join();
  EXPECT_EQ(SendTo(fd, "next", server_address_), 4);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "next");
  EXPECT_FALSE(IsReadable(socket_));
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 1u);
}

TEST_P(DatagramTransfer, BlocksOnWholeDatagramsAndResumes) {
  const int fd = Bound(device_);
  const std::string payload = Pattern(10'000);
  link_.server().HoldInput();
  int sent = 0;
  int count = 0;
  while ((count = SendTo(fd, payload, server_address_, MSG_DONTWAIT)) == 10'000) ++sent;
  EXPECT_EQ(count, -1);
  EXPECT_EQ(errno, EAGAIN);
  // A drain that is still under way may make a buffered socket writable again.
  EXPECT_TRUE(GetParam() || !IsWritable(fd));

  // Whatever waits must still leave first, and in one piece.
  param_buffer_udp_data.set(!GetParam());
  std::jthread last([&] { EXPECT_EQ(SendTo(fd, payload + "!", server_address_), 10'001); });
  link_.server().ReleaseInput();
  while (sent-- > 0) ASSERT_EQ(ReceiveFrom(socket_).bytes, payload);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, payload + "!");
  last.join();
  EXPECT_TRUE(WaitUntil([&] { return IsWritable(fd); }));
}

TEST_P(DatagramTransfer, AConnectedSocketKeepsItsRemoteAndPassesOverStrangers) {
  ASSERT_EQ(LumoConnect(socket_, SocketAddress(kDeviceId, 4000), SocketAddress::kSize), 0);
  EXPECT_EQ(SendTo(Bound(other_), "stranger", server_address_), 8);
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));

  const int peer = Bound(device_, 4000);
  SendAll(socket_, "for the peer");
  EXPECT_EQ(ReceiveFrom(peer).bytes, "for the peer");
  EXPECT_EQ(SendTo(peer, "reply", server_address_), 5);
  for (int flags : {int{MSG_PEEK}, 0}) {
    char bytes[16];
    ASSERT_EQ(LumoReceive(socket_, bytes, sizeof(bytes), flags), 5);
    EXPECT_EQ(std::string_view(bytes, 5), "reply");
  }
  EXPECT_FALSE(IsReadable(socket_));
}

// Each refusal with the cause that the socket gives, and through the API that applications call.
TEST_F(DatagramSend, RefusesWhatItCannotAddress) {
  const auto expect_error = [](int result, int error) {
    EXPECT_EQ(result, -1);
    EXPECT_EQ(errno, error);
  };
  SocketAddress to = server_address_;
  SocketAddress nowhere(99, 1);
  const std::string too_long = Pattern(32'760);
  const int unbound = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  const int fd = Bound(device_);
  const struct {
    const char* story;
    int fd;
    std::string_view data;
    SocketAddress* to;
    socklen_t to_length;
    int cause;
  } kSends[] = {
      {"no local address", unbound, "x", &to, SocketAddress::kSize, EINVAL},
      {"a short address", fd, "x", &to, 4, EINVAL},
      {"no address and not connected", fd, "x", nullptr, 0, EINVAL},
      {"a host that no connection reaches", fd, "x", &nowhere, SocketAddress::kSize, ENETUNREACH},
      {"one byte above the largest datagram", fd, too_long, &to, SocketAddress::kSize, EMSGSIZE},
  };
  for (const auto& c : kSends) {
    SCOPED_TRACE(c.story);
    const socklen_t length = c.to_length;
    sockaddr* const destination = c.to ? static_cast<sockaddr*>(*c.to) : nullptr;
    expect_error(SocketOf(c.fd)->SendTo(c.data.data(), c.data.size(), 0, destination, length),
                 c.cause);
    ExpectRefusedAsUnreachable(
        c.fd, LumoSendTo(c.fd, c.data.data(), c.data.size(), 0, destination, length));
    ExpectRefusedAsUnreachable(
        c.fd, LumoSendTo(c.fd, c.data.data(), c.data.size(), MSG_DONTWAIT, destination, length));
  }
  EXPECT_EQ(link_.device().OpenApplicationStreams(), 0u);

  const auto socket = SocketOf(fd);
  char byte = 0;
  iovec entry{&byte, 1};
  msghdr message = Message({&entry, 1});
  expect_error(socket->Send("x", 1, 0), EINVAL);
  ExpectRefusedAsUnreachable(fd, LumoSend(fd, "x", 1, 0));
  expect_error(socket->Recv(&byte, 1, 0), EINVAL);
  expect_error(socket->SendMsg(&message, 0), EINVAL);
  ExpectRefusedAsUnreachable(fd, LumoSendMsg(fd, &message, 0));
  message.msg_name = &to.address;
  message.msg_namelen = 4;
  expect_error(socket->SendMsg(&message, 0), EINVAL);
  ExpectRefusedAsUnreachable(fd, LumoSendMsg(fd, &message, 0));
  EXPECT_EQ(socket->Listen(1), -1);

  // Connect is no send: its failures keep their own errno.
  ASSERT_EQ(LumoConnect(fd, to, SocketAddress::kSize), 0);
  expect_error(LumoConnect(fd, to, SocketAddress::kSize), EINVAL);
  EXPECT_EQ(LumoSend(fd, "x", 1, 0), 1);
  ExpectRefusedAsUnreachable(fd, LumoSend(fd, too_long.data(), too_long.size(), 0));
  EXPECT_EQ(LumoSend(fd, "y", 1, 0), 1);
  ASSERT_EQ(LumoConnect(fd, SocketAddress(), SocketAddress::kSize), 0);
  expect_error(socket->Send("x", 1, 0), EINVAL);
  ExpectRefusedAsUnreachable(fd, LumoSend(fd, "x", 1, 0));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "x");
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "y");
  EXPECT_FALSE(IsReadable(socket_));
}

TEST_F(DatagramSend, EachEntryOfAMessageIsADatagramUpToTheFirstFailure) {
  std::string bytes = Pattern(40'000);
  iovec entries[] = {{bytes.data(), 10}, {bytes.data(), 20}, {bytes.data(), bytes.size()}};
  SocketAddress to = server_address_;
  msghdr message = Message(entries, &to);
  EXPECT_EQ(SocketOf(Bound(device_))->SendMsg(&message, 0), 30);
  EXPECT_EQ(ReceiveFrom(socket_).bytes.size(), 10u);
  EXPECT_EQ(ReceiveFrom(socket_).bytes.size(), 20u);
}

TEST_F(DatagramSend, AnEmptyEntryOfAMessageIsTheLastDatagramSent) {
  link_.server().Intercept(kFirstDeviceStream);
  const int fd = Bound(device_);
  std::string bytes = "0123456789abcdefghij";
  iovec entries[] = {{bytes.data(), 10}, {bytes.data(), 0}, {bytes.data(), 20}};
  SocketAddress to = server_address_;
  msghdr message = Message(entries, &to);
  EXPECT_EQ(SocketOf(fd)->SendMsg(&message, 0), 10);
  ASSERT_EQ(SendTo(fd, "end", server_address_), 3);
  EXPECT_EQ(link_.server().Read(kFirstDeviceStream, 37),
            FromHex("12 00 CD AB 01 00 00 00 30 31 32 33 34 35 36 37 38 39"
                    " 08 00 CD AB 01 00 00 00"
                    " 0B 00 CD AB 01 00 00 00 65 6E 64"));
}

TEST_F(DatagramSend, ChoosesTheThreadOfTheRemotesStream) {
  const auto socket = SocketOf(socket_);
  SocketAddress remote(kOtherId, 5000);
  EXPECT_EQ(socket->GetMessageLoop(LumoBaseSocket::kLoopForSend, remote, 4), nullptr);
  EXPECT_EQ(socket->GetMessageLoop(LumoBaseSocket::kLoopForSend, nullptr, 0), nullptr);

  ASSERT_EQ(SendTo(Bound(other_, 5000), "in", server_address_), 2);
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));
  EXPECT_EQ(socket->GetMessageLoop(LumoBaseSocket::kLoopForReceive, nullptr, 0),
            other_link_.server().loop());
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "in");

  // A remote keeps the thread of its stream, also once that stream has closed.
  other_link_.device().CloseStream(kFirstDeviceStream);
  ASSERT_TRUE(WaitForClose(other_link_.server(), kFirstDeviceStream));
  other_link_.server().Run([] {});
  EXPECT_EQ(socket->GetMessageLoop(LumoBaseSocket::kLoopForSend, remote, SocketAddress::kSize),
            other_link_.server().loop());
  EXPECT_EQ(SendTo(socket_, "out", remote), -1);
  EXPECT_EQ(errno, ENETUNREACH);
}

TEST_F(DatagramSend, FailsAndLeavesNoStreamWhenThePeerCannotBeTold) {
  // Keeps the node's session reachable.
  link_.device().Write(301, "");
  link_.device().Run([&] { link_.device().session().CloseStream(L2_CONTROL_STREAM); });
  const int fd = Bound(device_);
  const size_t free_before = FreeDescriptors();
  const size_t streams_before = link_.device().OpenApplicationStreams();
  EXPECT_EQ(SendTo(fd, "x", server_address_), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(link_.device().OpenApplicationStreams(), streams_before);
  EXPECT_EQ(FreeDescriptors(), free_before);
}

// Closes a socket on a protocol thread just before that thread runs a task posted by `function`.
class CloseBeforeTask : public base::MessageLoop::TaskObserver {
 public:
  CloseBeforeTask(int fd, std::string_view function) : fd_(fd), function_(function) {}

  void WillProcessTask(const base::PendingTask& task) override {
    if (fd_ < 0 || task.posted_from.function_name() != function_) return;
    result_ = LumoClose(std::exchange(fd_, -1));
  }
  void DidProcessTask(const base::PendingTask&) override {}
  bool closed() const { return fd_ < 0; }
  int result() const { return result_; }

 private:
  int fd_;
  std::string_view function_;
  int result_ = -1;
};

TEST_F(DatagramSend, ACloseReleasesASenderThatWaitsForItsNewStream) {
  const size_t free_before = FreeDescriptors();
  const int fd = Bound(device_);
  const size_t streams_before = link_.device().OpenApplicationStreams();
  CloseBeforeTask close(fd, "BindNewStream");
  link_.device().Run([&] { base::MessageLoop::current()->AddTaskObserver(&close); });
  EXPECT_EQ(SendTo(fd, "x", server_address_), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  link_.device().Run([&] { base::MessageLoop::current()->RemoveTaskObserver(&close); });
  ASSERT_TRUE(close.closed());
  EXPECT_EQ(close.result(), 0);
  EXPECT_EQ(link_.device().OpenApplicationStreams(), streams_before);
  EXPECT_FALSE(SocketOf(fd));
  EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before; }));
}

TEST_F(DatagramSend, ARemoteAdmittedWithoutADescriptorOnlyReceives) {
  std::vector<int> taken;
  for (int fd = 0; (fd = Agent().AllocateSocketFd()) > 0;) taken.push_back(fd);
  Announce(257, 4000, Framed("in"));
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "in");
  EXPECT_EQ(SendTo(socket_, "out", {kDeviceId, 4000}), -1);
  EXPECT_EQ(errno, ENETUNREACH);
  EXPECT_EQ(LumoClose(socket_), 0);
  EXPECT_EQ(FreeDescriptors(), 1u);
  // The pool serves the whole process.
  for (int fd : taken) Agent().ReleaseSockectFd(fd);
}

TEST_F(DatagramSend, ReportsRoomWithoutARemoteWhileItIsWritable) {
  const int fd = Bound(device_);
  for (int buffered : {1, 0}) {
    param_buffer_udp_data.set(buffered);
    EXPECT_GT(SocketOf(fd)->GetAvaliableWriteBufferSize(), 0);
  }
  SocketOf(fd)->UpdateSocketCanWriteEvt(false);
  EXPECT_EQ(SocketOf(fd)->GetAvaliableWriteBufferSize(), 0);
}

TEST_F(DatagramFetch, AReadWithNothingQueuedGivesZeroAndNoError) {
  const auto socket = SocketOf(socket_);
  for (int fetch : {0, 1}) {
    param_fetch_udp_data.set(fetch);
    char bytes[8];
    SocketAddress source;
    socklen_t length = 0;
    errno = 0;
    EXPECT_EQ(socket->RecvFrom(bytes, sizeof(bytes), 0, source, &length), 0);
    EXPECT_EQ(socket->RecvFrom(bytes, sizeof(bytes), MSG_PEEK, source, &length), 0);
    EXPECT_EQ(errno, 0);
    int error = -1;
    socklen_t size = sizeof(error);
    ASSERT_EQ(LumoGetSockOpt(socket_, SOL_SOCKET, SO_ERROR, &error, &size), 0);
    EXPECT_EQ(error, 0) << fetch;
  }
}

TEST_F(DatagramFetch, ReadsInArrivalOrderAcrossRemotes) {
  const int a = Bound(device_, 4000);
  const int b = Bound(other_, 5000);
  uint64_t bytes = 0;
  for (const auto& [fd, text] : {std::pair{a, "A1"}, {b, "B1"}, {a, "A2"}}) {
    ASSERT_EQ(SendTo(fd, text, server_address_), 2);
    ASSERT_TRUE(WaitForFetched(bytes += 2));
  }
  EXPECT_EQ(ReceiveFrom(socket_), (Datagram{"A1", "10.0.0.1:4000"}));
  EXPECT_EQ(ReceiveFrom(socket_), (Datagram{"B1", "10.0.0.2:5000"}));
  EXPECT_EQ(ReceiveFrom(socket_), (Datagram{"A2", "10.0.0.1:4000"}));
}

TEST_F(DatagramFetch, LeavesWhatTheRingCannotHoldInTheStream) {
  const std::string bytes = Pattern(1'030);
  std::string frames;
  for (const char byte : bytes) frames += Framed({&byte, 1});
  Announce(257, 4000, frames);
  ASSERT_TRUE(WaitForFetched(1'023));
  LinkEnd& end = link_.server();
  EXPECT_TRUE(WaitUntil(
      [&] { return end.Run([&] { return end.driver()->GetAvailableDataCount(257) == 1; }); }));
  EXPECT_EQ(pool().total_recv_consumed_buffer(), 1'023u);

  std::string received;
  while (received.size() < bytes.size()) {
    const Datagram datagram = ReceiveFrom(socket_, 0, 8);
    ASSERT_EQ(datagram.bytes.size(), 1u) << received.size();
    received += datagram.bytes;
  }
  EXPECT_EQ(received, bytes);
}

TEST_F(DatagramFetch, TriesAgainWhenOthersHadUsedUpTheBudget) {
  pool().ReserveRecvBuffer(LumoSocketBufferPool::kMaxRecvBufferTotal);
  Announce(257, 4000, Framed("late"));
  ASSERT_TRUE(WaitUntil([&] { return pool().fd_count() == 1; }));
  Flush(link_.server().loop());
  Flush(link_.server().loop());
  EXPECT_FALSE(IsReadable(socket_));
  pool().UpdateRecvBufferSize(LumoSocketBufferPool::kMaxRecvBufferTotal);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "late");
}

// Many receive users lower every descriptor's cap below the largest datagram.
TEST_F(DatagramFetch, TheLargestDatagramPassesALoweredCapAndTheOthersFollowInOrder) {
  for (int i = 0; i < 4096; ++i) pool().NotifyAddSocketFd();
  ASSERT_EQ(pool().max_recv_buffer_per_fd(), 25'600u);
  const int device = Bound(device_, 4000);
  const std::string datagrams[] = {Pattern(32'759), "after", Pattern(32'759), Pattern(25'000)};
  for (const std::string& datagram : datagrams) {
    ASSERT_EQ(SendTo(device, datagram, server_address_), static_cast<int>(datagram.size()));
  }
  for (const std::string& datagram : datagrams) {
    EXPECT_EQ(ReceiveFrom(socket_), (Datagram{datagram, "10.0.0.1:4000"}));
  }
  for (int i = 0; i < 4096; ++i) pool().NotifyDeleteSocketFd();
}

TEST_F(DatagramFetch, LosesNothingWhenTheModeChanges) {
  Announce(257, 4000, Framed("fetched"));
  ASSERT_TRUE(WaitForFetched(7));
  param_fetch_udp_data.set(0);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "fetched");
  link_.device().Write(257, Framed("queued"));
  ASSERT_TRUE(WaitUntil([&] { return IsReadable(socket_); }));
  param_fetch_udp_data.set(1);
  EXPECT_EQ(ReceiveFrom(socket_).bytes, "queued");
}

TEST_F(DatagramFetch, AProxyLearnsTheTargetOfEachDatagram) {
  const int proxy = Bound(server_, 1080, kLumoProxyDomain);
  const int client = Bound(device_, 4000, kLumoProxyDomain);
  ASSERT_EQ(LumoProxyServerSet(client, SocketAddress(kServerId, 1080), SocketAddress::kSize), 0);
  ASSERT_EQ(SendTo(client, "query", {0xC0000201, 53}), 5);
  EXPECT_EQ(ReceiveFrom(proxy, MSG_PEEK), (Datagram{"query", "192.0.2.1:53"}));

  char bytes[8];
  SocketAddress source, target;
  socklen_t source_length = 0, target_length = 0;
  EXPECT_EQ(LumoReceiveFromWithProxyTarget(proxy, bytes, sizeof(bytes), 0, source, &source_length,
                                           target, &target_length),
            5);
  EXPECT_EQ(source.text(), "10.0.0.1:4000");
  EXPECT_EQ(target.text(), "192.0.2.1:53");
  EXPECT_EQ(source_length, 16u);
  EXPECT_EQ(target_length, 16u);
}

}  // namespace
}  // namespace test
