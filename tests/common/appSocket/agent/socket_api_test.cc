#include <gmock/gmock.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <future>
#include <string_view>
#include <utility>
#include <vector>

#include "common/appSocket/agent/blocking_transfer.h"
#include "common/appSocket/api/socket_io_util.h"
#include "common/appSocket/buffer/lumo_socket_buffer_pool.h"
#include "common/appSocket/socket/socket_evt_observer_interface.h"
#include "common/appSocket/stream/lumo_stream_socket.h"
#include "common/util/log_categories.h"
#include "common/util/parameters.h"
#include "include/orvel/semaphore.h"
#include "support/io/loops.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr socklen_t kAddressSize = SocketAddress::kSize;
constexpr int kSendCap = 367'001;

// The errno of a call that returned -1, else 0.
int ErrorOf(ssize_t result) { return result == -1 ? errno : 0; }

int PendingError(int fd) {
  int error = -1;
  EXPECT_EQ(LumoGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &error, nullptr), 0);
  return error;
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(Descriptors, AreHandedOutInOrderAndReusedFirstInFirstOut) {
  for (int fd = 1; fd <= 20'000; ++fd) ASSERT_EQ(LumoSocket(kLumoDomain, SOCK_STREAM, 0), fd);
  EXPECT_EQ(ErrorOf(LumoSocket(kLumoDomain, SOCK_STREAM, 0)), EMFILE);
  EXPECT_EQ(LumoClose(5), 0);
  EXPECT_EQ(LumoClose(3), 0);
  EXPECT_EQ(ErrorOf(LumoClose(3)), EBADF);
  EXPECT_EQ(LumoSocket(kLumoDomain, SOCK_DGRAM, 0), 5);
  EXPECT_EQ(LumoSocket(kLumoProxyDomain, SOCK_STREAM, 0), 3);
}

TEST(Descriptors, AreNeitherLostNorHandedOutTwice) {
  param_max_lumo_fd_number.set(4);
  errno = EDOM;
  EXPECT_EQ(ErrorOf(LumoSocket(AF_INET6, SOCK_STREAM, 0)), EDOM);
  EXPECT_EQ(ErrorOf(LumoSocket(kLumoDomain, SOCK_RAW, 0)), EMFILE);
  EXPECT_EQ(ErrorOf(LumoCreateSocket(2, kLumoDomain, SOCK_RAW, 0)), EMFILE);
  EXPECT_EQ(FreeDescriptors(), 3u);

  EXPECT_EQ(LumoCreateSocket(3, kLumoDomain, SOCK_STREAM, 0), 3);
  const int outside_the_table = Agent().AllocateSocketFd();
  for (const int fd : {-1, 0, 3, 4, outside_the_table}) {
    EXPECT_EQ(ErrorOf(LumoCreateSocket(fd, kLumoDomain, SOCK_STREAM, 0)), EMFILE) << fd;
  }
  EXPECT_EQ(LumoSocket(kLumoDomain, SOCK_STREAM, 0), 2);
  EXPECT_EQ(ErrorOf(LumoSocket(kLumoDomain, SOCK_STREAM, 0)), EMFILE);
  LumoClose(3);
  EXPECT_EQ(FreeDescriptors(), 1u);
}

TEST(Descriptors, WithoutASocketFailEveryCall) {
  // A log line must not disturb errno.
  logging::SetLogMessageHandler([](int, const char*, int, size_t, const std::string&) {
    errno = EDOM;
    return true;
  });
  g_LogSocketDebug.set(1);
  char byte = 0;
  iovec one{&byte, 1};
  SocketAddress address(1, 1);
  socklen_t length = kAddressSize;
  const std::function<ssize_t(int)> kCalls[] = {
      [&](int fd) { return LumoBind(fd, address, length); },
      [&](int fd) { return LumoConnect(fd, address, length); },
      [&](int fd) { return LumoListen(fd, 1); },
      [&](int fd) { return LumoAccept(fd, address, &length); },
      [&](int fd) { return LumoWrite(fd, &byte, 1); },
      [&](int fd) { return LumoSendTo(fd, &byte, 1, 0, address, length); },
      [&](int fd) { return LumoWritev(fd, &one, 1); },
      [&](int fd) { return LumoRead(fd, &byte, 1); },
      [&](int fd) { return LumoRecvFrom(fd, &byte, 1, 0, address, &length); },
      [&](int fd) { return LumoReadv(fd, &one, 1); },
      [&](int fd) { return LumoFcntl(fd, F_GETFL, 0); },
      [&](int fd) { return LumoIoctl(fd, FIONBIO, 1); },
      [&](int fd) { return LumoSetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &byte, 1); },
      [&](int fd) { return LumoGetSockOpt(fd, SOL_SOCKET, SO_ERROR, &byte, &length); },
      [&](int fd) { return LumoGetSocketStreamID(fd); }};
  for (const int fd : {-1, 0, 7, 20'001, LumoSocket(kLumoEpollDomain, 0, 0)}) {
    for (const auto& call : kCalls) {
      EXPECT_EQ(ErrorOf(call(fd)), EBADF) << "fd " << fd << ", call " << &call - kCalls;
    }
    EXPECT_EQ(LumoWrite(fd, &byte, 0), 0);
    EXPECT_EQ(LumoShutdown(fd, SHUT_RDWR), 0);
  }
  EXPECT_EQ(ErrorOf(LumoWritev(1, &one, -1)), EINVAL);
}

// A try that reaches the stream's thread after its socket has gone must not act on whatever the
// descriptor names by then.
TEST(SocketTries, APostedTryActsOnlyOnTheSocketThatItWasMeantFor) {
  param_max_lumo_fd_number.set(2);  // One descriptor, so a new socket gets the old one's number.
  const int fd = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  const auto first = SocketOf(fd);
  const auto run = [fd](const LumoBaseSocket* meant_for) {
    kry::semaphore done;
    SendFuncParam param{
        .semaphore = &done, .fd = fd, .data = "x", .length = 1, .socket = meant_for};
    socket_send_call_back(&param);
    done.wait();
    return std::pair(param.result, param.worker_error);
  };
  // An unconnected datagram socket refuses a send, so a try that reached it shows.
  EXPECT_EQ(run(first.get()), std::pair(-1, EINVAL));

  LumoClose(fd);
  EXPECT_EQ(run(first.get()), std::pair(0, 0));
  ASSERT_EQ(LumoSocket(kLumoDomain, SOCK_DGRAM, 0), fd);
  EXPECT_EQ(run(first.get()), std::pair(0, 0));

  char byte = 0;
  kry::semaphore done;
  RecvFuncParam receive{.semaphore = &done, .fd = fd, .buffer = &byte, .length = 1};
  receive.result = 7;
  receive.socket = first.get();
  socket_recv_from_call_back(&receive);
  done.wait();
  EXPECT_EQ(receive.result, 0);
}

TEST(SocketOptions, KeepOnlyTheFlagsAndTimeoutsThatTheyKnow) {
  const int fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  EXPECT_EQ(LumoFcntl(fd, F_SETFL, -1), 0);
  EXPECT_EQ(LumoFcntl(fd, F_SETFD, 0), 0);
  EXPECT_EQ(LumoIoctl(fd, FIONREAD, 0), 0);
  EXPECT_EQ(LumoFcntl(fd, F_GETFL, 0), 0x44c00);
  LumoIoctl(fd, FIONBIO, 0);
  EXPECT_EQ(LumoFcntl(fd, F_GETFL, 0), 0x44400);
  LumoFcntl(fd, F_SETFL, 0);
  LumoIoctl(fd, FIONBIO, 1);
  EXPECT_EQ(LumoFcntl(fd, F_GETFL, 0), O_NONBLOCK);

  SetTimeout(fd, SO_SNDTIMEO, 2'000'003us);
  timeval timeout{};
  EXPECT_EQ(ErrorOf(LumoSetSockOpt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, 8)), EINVAL);
  socklen_t length = 0;
  EXPECT_EQ(LumoGetSockOpt(fd, /*level=*/99, SO_SNDTIMEO, &timeout, &length), 0);
  EXPECT_EQ(std::tuple(timeout.tv_sec, timeout.tv_usec, length), std::tuple(2, 3, 16u));

  std::vector<char> one_byte(1);
  length = 1;
  EXPECT_EQ(ErrorOf(LumoSetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, one_byte.data(), 1)), ENOPROTOOPT);
  EXPECT_EQ(ErrorOf(LumoGetSockOpt(fd, SOL_SOCKET, SO_REUSEADDR, one_byte.data(), &length)),
            ENOPROTOOPT);
}

class Recorder final : public SocketEvtObserverInterface {
 public:
  void NotifyEvt(LumoBaseSocket*, int event, int flag) override {
    events.push_back(event * 10 + flag);
  }

  std::vector<int> events;  // The event, then the flag.
};

TEST(SocketEvents, ReachTheObserversAndTheCallbackThatTheyAreMeantFor) {
  const int fd = LumoSocket(kLumoDomain, SOCK_DGRAM, 0);
  const auto socket = SocketOf(fd);
  const auto observer = std::make_shared<Recorder>();
  socket->AddSocketEvtObserver(std::make_shared<Recorder>());  // Gone at once.
  socket->AddSocketEvtObserver(observer);
  std::vector<std::string> calls;
  LumoRegisterSocketEvtCallback(fd, [&](int event, int, sockaddr peer) {
    net::IPEndPoint endpoint;
    endpoint.FromSockAddr(&peer, sizeof(peer));
    calls.push_back(std::to_string(event) + " " + endpoint.ToString());
  });

  const net::IPEndPoint peer = SocketAddress(5, 80).endpoint();
  socket->SocketEvtNotify(kSocketEvtReadable, 1, peer);
  socket->SocketEvtNotify(kSocketEvtClosed, 1, peer);
  socket->SocketEvtNotify(kSocketEvtReadable, 0, net::IPEndPoint());
  LumoCancelSocketEvtCallback(fd);
  socket->SocketEvtNotify(kSocketEvtWritable, 0, peer);
  EXPECT_THAT(calls, ElementsAre("1 0.0.0.5:80", "8 0.0.0.5:80"));
  EXPECT_THAT(std::exchange(observer->events, {}), ElementsAre(11, 10, 20));

  socket->SetSocketStatus(SOCKET_CLOSE_WAITING);
  socket->SocketEvtNotify(kSocketEvtWritable, 1, false);
  socket->SocketEvtNotify(kSocketEvtReadable, 1, true);
  EXPECT_FALSE(SocketPoller::IsSocketCanWrite(socket->GetPollerStatus()));
  EXPECT_TRUE(SocketPoller::IsSocketCanRead(socket->GetPollerStatus()));
  LumoClose(fd);
  socket->SocketEvtNotify(kSocketEvtReadable, 1, true);
  EXPECT_THAT(observer->events, ElementsAre(11, 81));
}

using SocketApi = SocketTest;

TEST_F(SocketApi, BindSharesOneSetOfPortsBetweenBothTypes) {
  const auto port_of = [](int fd) { return SocketOf(fd)->GetLocalAddress().port(); };
  EXPECT_EQ(port_of(BoundSocket(device_, SOCK_STREAM)), 2);
  EXPECT_EQ(port_of(BoundSocket(device_, SOCK_DGRAM)), 3);
  const int holder = BoundSocket(device_, SOCK_DGRAM, 4);
  EXPECT_EQ(port_of(BoundSocket(device_, SOCK_STREAM)), 5);

  const LumoSocketBufferPool& pool = *device_.manager().GetSocketBufferPool();
  const uint32_t users = pool.fd_count();
  const int fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  SocketAddress taken(kDeviceId, 4);
  EXPECT_EQ(ErrorOf(LumoBind(fd, SocketAddress(99, 4), kAddressSize)), EBADF);
  EXPECT_EQ(ErrorOf(LumoBind(fd, taken, 4)), EINVAL);
  EXPECT_EQ(ErrorOf(LumoBind(fd, taken, kAddressSize - 1)), EINVAL);
  EXPECT_EQ(ErrorOf(LumoBind(fd, taken, kAddressSize)), EADDRINUSE);
  LumoClose(holder);
  EXPECT_EQ(LumoBind(fd, taken, kAddressSize), 0);
  EXPECT_EQ(pool.fd_count(), users + 1);
  LumoClose(fd);
  EXPECT_EQ(pool.fd_count(), users);
}

TEST_F(SocketApi, ASecondBindLeavesTheSocketWorking) {
  const auto [client, accepted] = Connect();
  EXPECT_EQ(ErrorOf(LumoBind(client, SocketAddress(kDeviceId, 9), kAddressSize)), EINVAL);
  EXPECT_EQ(ErrorOf(LumoBind(listener(), SocketAddress(kServerId, 9), kAddressSize)), EINVAL);
  SendAll(client, "still here");
  EXPECT_EQ(ReceiveUpTo(accepted, 10), "still here");
  EXPECT_EQ(LumoGetSocketStreamID(Connect().accepted), 259);

  // Closing an accepted socket must not free its listener's port.
  LumoClose(accepted);
  EXPECT_EQ(LumoGetSocketStreamID(Connect().accepted), 261);
}

TEST_F(SocketApi, ReportsTheStateThatACallFound) {
  char byte = 0;
  const int unbound = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  EXPECT_EQ(ErrorOf(LumoConnect(unbound, SocketAddress(kServerId, kPort), kAddressSize)), EINVAL);
  EXPECT_EQ(PendingError(unbound), EINVAL);
  EXPECT_EQ(PendingError(unbound), 0);
  EXPECT_EQ(ErrorOf(LumoWrite(listener(), &byte, 1)), ENOTCONN);
  EXPECT_EQ(ErrorOf(LumoRead(listener(), &byte, 1)), ENOTCONN);

  const auto [client, accepted] = Connect();
  EXPECT_EQ(ErrorOf(LumoReceive(accepted, &byte, 1, MSG_DONTWAIT)), EAGAIN);
  iovec one{&byte, 1};
  msghdr message{};
  message.msg_iov = &one;
  message.msg_iovlen = 1;
  EXPECT_EQ(ErrorOf(LumoRecvMsg(accepted, &message, MSG_DONTWAIT)), EAGAIN);
  SendAll(client, "x");
  // Nothing to take from a readable socket, and nothing taken.
  const iovec empty{&byte, 0};
  ASSERT_TRUE(WaitUntil([&, accepted = accepted] {
    return SocketPoller::IsSocketCanRead(SocketOf(accepted)->GetPollerStatus());
  }));
  EXPECT_EQ(LumoReadv(accepted, &empty, 1), 0);
  EXPECT_EQ(LumoRead(accepted, &byte, 1), 1);

  LumoClose(client);
  EXPECT_EQ(LumoRead(accepted, &byte, 1), 0);
  EXPECT_EQ(ErrorOf(LumoWrite(accepted, &byte, 1)), EPIPE);
  EXPECT_EQ(ErrorOf(LumoFcntl(accepted, F_GETFL, 0)), ECONNRESET);
  EXPECT_EQ(ErrorOf(LumoListen(accepted, 1)), EINVAL);
  EXPECT_EQ(PendingError(accepted), EPIPE);
}

TEST_F(SocketApi, OnlyABoundProxySocketHasAProxyServer) {
  SocketAddress server(kServerId, 1080);
  const int plain = BoundSocket(device_, SOCK_STREAM);
  EXPECT_EQ(LumoProxyServerSet(plain, server, kAddressSize), -1);
  EXPECT_EQ(LumoProxyServerSet(LumoSocket(kLumoProxyDomain, SOCK_STREAM, 0), server, kAddressSize),
            -1);

  const int fd = BoundSocket(device_, SOCK_STREAM, 0, kLumoProxyDomain);
  SocketAddress read;
  socklen_t length = kAddressSize;
  EXPECT_EQ(LumoProxyServerGet(fd, read, &length), -1);
  EXPECT_EQ(LumoProxyServerSet(fd, server, kAddressSize), 0);
  EXPECT_EQ(LumoProxyServerGet(fd, read, &length), 0);
  EXPECT_EQ(read.text(), "0.0.0.5:1080");
  length = kAddressSize - 1;
  EXPECT_EQ(LumoProxyServerGet(fd, read, &length), -1);
}

TEST_F(SocketApi, AReceiveSleepsUntilItsTimeout) {
  const auto [client, accepted] = Connect();
  char byte = 0;
  SetTimeout(accepted, SO_RCVTIMEO, 500us);
  EXPECT_EQ(ErrorOf(LumoRead(accepted, &byte, 1)), EAGAIN);

  SetTimeout(accepted, SO_RCVTIMEO, 200ms);
  const auto start = std::chrono::steady_clock::now();
  const auto cpu_start = ThreadCpuTime();
  EXPECT_EQ(ErrorOf(LumoRead(accepted, &byte, 1)), EAGAIN);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_LT(ThreadCpuTime() - cpu_start, 100ms);

  // In milliseconds, this one does not fit an int.
  SetTimeout(accepted, SO_RCVTIMEO, std::chrono::seconds(INT_MAX));
  auto reader = std::async(std::launch::async, ReceiveUpTo, accepted, 4);
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  SendAll(client, "late");
  EXPECT_EQ(reader.get(), "late");
}

TEST_F(SocketApi, ASendThatTimesOutReportsWhatItTook) {
  const auto [client, accepted] = Connect();
  const std::string data = Pattern(kSendCap + 1000);
  SetTimeout(client, SO_SNDTIMEO, 20ms);
  {
    const LoopStall stall(link_.device().loop());
    EXPECT_EQ(LumoWrite(client, data.data(), data.size()), kSendCap);
    EXPECT_EQ(ErrorOf(LumoWrite(client, data.data() + kSendCap, 1000)), EAGAIN);
  }
  SetTimeout(client, SO_SNDTIMEO, 0ms);
  auto reader = std::async(std::launch::async, ReceiveUpTo, accepted, data.size());
  SendAll(client, data.substr(kSendCap));
  EXPECT_TRUE(reader.get() == data);
}

TEST_F(SocketApi, ACloseKeepsTheDescriptorUntilTheBufferedDataHasLeft) {
  const std::string data = Pattern(300'000);
  for (const bool blocking : {true, false}) {
    const auto [client, accepted] = Connect();
    const size_t free_before = FreeDescriptors();
    SendAll(client, data);
    if (!blocking) SetNonblocking(client);
    auto closer = std::async(std::launch::async, LumoClose, client);
    if (blocking) {
      EXPECT_EQ(closer.wait_for(50ms), std::future_status::timeout);
    } else {
      closer.wait();
      EXPECT_EQ(ErrorOf(LumoWrite(client, "x", 1)), EPIPE);
    }
    EXPECT_EQ(FreeDescriptors(), free_before);

    EXPECT_TRUE(ReceiveUpTo(accepted, data.size() + 1) == data);
    EXPECT_EQ(closer.get(), 0);
    EXPECT_TRUE(WaitUntil([&] { return FreeDescriptors() == free_before + 1; }));
  }
}

TEST_F(SocketApi, ALateDeferredCloseSparesTheDescriptorsNextSocket) {
  const auto [client, accepted] = Connect();
  link_.device().Run([fd = client] { Agent().CloseAfterBufferEmpty(fd); });
  SendAll(client, "open");
  EXPECT_EQ(ReceiveUpTo(accepted, 4), "open");
}

TEST_F(SocketApi, ACloseEndsTheReceivesOfOtherThreadsAndTellsObserversOnce) {
  for (const int fd : {Connect().client, BoundSocket(device_, SOCK_DGRAM), listener()}) {
    const auto observer = std::make_shared<Recorder>();
    SocketOf(fd)->AddSocketEvtObserver(observer);
    const bool listens = fd == listener();
    auto reader = std::async(std::launch::async, [fd, listens] {
      char byte = 0;
      return listens ? LumoAccept(fd, nullptr, nullptr)
                     : LumoRecvFrom(fd, &byte, 1, 0, nullptr, nullptr);
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(LumoClose(fd), 0);
    EXPECT_LE(reader.get(), 0);
    EXPECT_EQ(std::ranges::count(observer->events, 81), 1);
  }
}

// The drivers' thread checks are fatal, so a try on the wrong thread ends this test.
TEST_F(SocketApi, WithoutBuffersEveryFormOfACallReachesTheStreamsThread) {
  for (Parameter<int>* mode : {&param_buffer_tcp_data, &param_buffer_udp_data,
                               &param_fetch_tcp_data, &param_fetch_udp_data}) {
    mode->set(0);
  }
  const auto [client, accepted] = Connect();
  const int receiver = BoundSocket(server_, SOCK_DGRAM, 81);
  const int sender = ConnectedSocket(device_, server_, 81, SOCK_DGRAM);
  for (const auto& [from, to] : {std::pair(client, accepted), std::pair(sender, receiver)}) {
    std::string head = "ab", tail = "cde";
    const iovec pieces[] = {{head.data(), 2}, {tail.data(), 3}};
    EXPECT_EQ(LumoWritev(from, pieces, 2), 5);
    head = "..", tail = "...";
    EXPECT_EQ(LumoReadv(to, pieces, 2), 5);
    EXPECT_EQ(head + tail, "abcde");

    SendAll(from, "plain");
    EXPECT_EQ(LumoRecvFrom(to, tail.data(), 3, MSG_PEEK, nullptr, nullptr), 3);
    EXPECT_EQ(link_.device().Run([fd = from] { return LumoWrite(fd, "own thread", 10); }), 10);
  }
  EXPECT_EQ(ReceiveUpTo(accepted, 15), "plainown thread");
  EXPECT_EQ(ErrorOf(LumoSendTo(sender, "x", 1, 0, SocketAddress(99, 81), kAddressSize)),
            ENETUNREACH);
}

// Closes a socket on its stream's thread just before that thread runs the try that `try_function`
// posted.
class CloseBeforeTry : public base::MessageLoop::TaskObserver {
 public:
  CloseBeforeTry(int fd, std::string_view try_function) : fd_(fd), try_function_(try_function) {}

  void WillProcessTask(const base::PendingTask& task) override {
    if (fd_ >= 0 && task.posted_from.function_name() == try_function_) {
      LumoClose(std::exchange(fd_, -1));
    }
  }
  void DidProcessTask(const base::PendingTask&) override {}
  bool closed() const { return fd_ < 0; }

 private:
  int fd_;
  std::string_view try_function_;
};

TEST_F(SocketApi, ATryThatReachesTheStreamsThreadAfterACloseTakesNothing) {
  for (Parameter<int>* mode : {&param_buffer_tcp_data, &param_buffer_udp_data,
                               &param_fetch_tcp_data, &param_fetch_udp_data}) {
    mode->set(0);
  }
  SocketAddress peer(kServerId, kPort);
  char byte = 0;
  iovec one{&byte, 1};
  struct Case {
    const char* try_function;
    bool sends;
    std::function<ssize_t(int)> call;
  };
  const Case kCases[] = {
      {"InnerSend", true, [&](int fd) { return LumoSend(fd, "x", 1, 0); }},
      {"InnerSendTo", true, [&](int fd) { return LumoSendTo(fd, "x", 1, 0, peer, kAddressSize); }},
      {"InnerSendMsg", true, [&](int fd) { return LumoWritev(fd, &one, 1); }},
      {"InnerReceive", false, [&](int fd) { return LumoReceive(fd, &byte, 1, 0); }},
      {"InnerRecvFrom", false,
       [&](int fd) { return LumoRecvFrom(fd, &byte, 1, 0, nullptr, nullptr); }},
      {"InnerRecvMsg", false, [&](int fd) { return LumoReadv(fd, &one, 1); }}};
  for (const Case& test_case : kCases) {
    const auto [client, accepted] = Connect();
    const int fd = test_case.sends ? client : accepted;
    const LinkEnd& end = test_case.sends ? link_.device() : link_.server();
    if (!test_case.sends) SendAll(client, "x");
    CloseBeforeTry close(fd, test_case.try_function);
    end.Run([&] { base::MessageLoop::current()->AddTaskObserver(&close); });
    const ssize_t result = test_case.call(fd);
    const int error = ErrorOf(result);
    end.Run([&] { base::MessageLoop::current()->RemoveTaskObserver(&close); });

    EXPECT_TRUE(close.closed()) << test_case.try_function;
    // A send learns of the close while it waits for room, a receive finds the end of the stream.
    const std::pair<ssize_t, int> expected =
        test_case.sends ? std::pair(-1, EPIPE) : std::pair(0, 0);
    EXPECT_EQ(std::pair(result, error), expected) << test_case.try_function;
    LumoClose(test_case.sends ? accepted : client);
  }
}

// Takes nothing, and leaves the mark of a closed stream in errno when told to.
class TakesNothing : public LumoStreamSocket {
 public:
  TakesNothing() : LumoStreamSocket(nullptr, kLumoDomain, SOCK_STREAM, 0) {}

  int Send(const void*, size_t, int) override { return Nothing(); }
  int SendTo(const void*, size_t, unsigned, sockaddr*, socklen_t) override { return Nothing(); }
  int SendMsg(const msghdr*, int) override { return Nothing(); }

  std::atomic<bool> stream_closed = false;

 private:
  int Nothing() const {
    if (stream_closed) errno = EPROTO;
    return 0;
  }
};

// Leaves the mark of a closed stream in errno before every task, as an earlier write to some other
// closed stream would.
class StaleClosedMark : public base::MessageLoop::TaskObserver {
 public:
  void WillProcessTask(const base::PendingTask&) override { errno = EPROTO; }
  void DidProcessTask(const base::PendingTask&) override {}
};

// Whether a try that took nothing met a closed stream is told by the errno of that try alone, on
// whichever thread it ran.
TEST_F(SocketApi, OnlyTheTrysOwnErrnoMarksAClosedStream) {
  const auto socket = std::make_shared<TakesNothing>();
  const int fd = Agent().AllocateSocketFd();
  socket->SetSocketFd(fd);
  socket->SetSocketStatus(SOCKET_CONNECTED);
  socket->SetMessageLoop(link_.device().loop());
  ASSERT_EQ(Agent().AddSocketObj(socket), 0);
  StaleClosedMark stale;
  link_.device().Run([&] { base::MessageLoop::current()->AddTaskObserver(&stale); });

  SocketAddress peer(kServerId, kPort);
  char byte = 0;
  iovec one{&byte, 1};
  msghdr message{};
  message.msg_iov = &one;
  message.msg_iovlen = 1;
  const std::function<int()> kCalls[] = {
      [&] { return LumoSend(fd, "x", 1, MSG_DONTWAIT); },
      [&] { return LumoSendTo(fd, "x", 1, MSG_DONTWAIT, peer, kAddressSize); },
      [&] { return LumoSendMsg(fd, &message, MSG_DONTWAIT); }};
  for (const int buffered : {1, 0}) {
    param_buffer_tcp_data.set(buffered);
    for (const bool closed : {false, true}) {
      socket->stream_closed = closed;
      for (const auto& call : kCalls) {
        errno = EPROTO;
        const int result = call();
        EXPECT_EQ(std::pair(result, errno), std::pair(-1, closed ? EPIPE : EAGAIN))
            << "buffered " << buffered << ", closed " << closed << ", call " << &call - kCalls;
      }
    }
  }
  link_.device().Run([&] { base::MessageLoop::current()->RemoveTaskObserver(&stale); });
  Agent().RemoveSocketObj(fd);
}

TEST_F(SocketApi, ReadlineStopsWhereAReadEndsInTheMark) {
  const auto [client, accepted] = Connect();
  // The first read of 2,048 bytes ends in the middle of a mark.
  const std::string text = "a\r\n" + std::string(2044, 'b') + "\r\r\n";
  EXPECT_EQ(kry::writen(client, text.data(), text.size()), 2050);
  ASSERT_TRUE(WaitUntil([&, accepted = accepted] {
    std::string all(text.size(), '\0');
    return LumoReceive(accepted, all.data(), all.size(), MSG_PEEK) == 2050;
  }));
  std::string line = "stale";
  EXPECT_EQ(kry::readline(accepted, line, "\r\n"), 2050);
  EXPECT_EQ(line, text);

  SendAll(client, "unfinished");
  LumoClose(client);
  EXPECT_EQ(kry::readline(accepted, line, "\r\n"), 10);
  EXPECT_EQ(kry::writen(accepted, "x", 1), -1);
  EXPECT_EQ(kry::readline(client, line, "\r\n"), -1);
}

}  // namespace
}  // namespace test
