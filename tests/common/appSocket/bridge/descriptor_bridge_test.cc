/*
 * Exercises the _port calls, which pair a lumo socket with a kernel pipe so that its descriptor
 * can sit in an fd_set beside ordinary ones. The fixture opens a paired listener on first use, and
 * Connect() joins a plain lumo client of the device to a paired socket accepted on the server.
 * Paired descriptors go to the _port calls and plain lumo ones to the calls without that suffix;
 * the two kinds are not interchangeable. Calls that may block run in std::async, so that a test
 * can watch them wait and then release them.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <string>
#include <tuple>
#include <vector>

#include "common/appSocket/bridge/lumo_socket_port.h"
#include "support/sockets/socket_test.h"

namespace test {
namespace {

using namespace std::chrono_literals;

// The stream listener's port; the datagram tests bind 91 and 92, clear of it.
constexpr uint16_t kBridgePort = 90;

// The argument is evaluated first, so errno is read right after the call under test. Any result
// but -1 gives 0, which keeps a stale errno out of the comparison.
int ErrorOf(ssize_t result) { return result == -1 ? errno : 0; }

// Asks the kernel and not the bridge, so it tells whether the number itself is still taken.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// What one select reported: its result and whether each descriptor was left in the read set.
struct Selected {
  int result;
  // In the order of the descriptors passed in, not in numeric order.
  std::vector<bool> readable;
};

// A null time-out waits without limit. The first argument of select is the highest descriptor plus
// one, so {5, 9} gives 10. Every descriptor must be below FD_SETSIZE, or FD_SET writes past the
// set.
Selected SelectReadable(const std::vector<int>& fds, timeval* timeout = nullptr) {
  fd_set read;
  FD_ZERO(&read);
  int nfds = 0;
  for (const int fd : fds) {
    FD_SET(fd, &read);
    nfds = std::max(nfds, fd + 1);
  }
  Selected selected{LumoSelect_port(nfds, &read, nullptr, nullptr, timeout), {}};
  for (const int fd : fds) selected.readable.push_back(FD_ISSET(fd, &read));
  return selected;
}

// Its listener() and Connect() take the place of those that SocketTest offers, so that the
// accepting side is a paired descriptor.
class Bridge : public SocketTest {
 protected:
  // A fixture is built for each test, so this runs again for every test in the process.
  Bridge() { init_lumo_port(); }

  int listener() {
    if (listener_ < 0) {
      listener_ = LumoSocket_port(kLumoDomain, SOCK_STREAM, 0);
      SocketAddress address(kServerId, kBridgePort);
      EXPECT_EQ(LumoBind_port(listener_, address, SocketAddress::kSize), 0) << errno;
      // A backlog of 1 is enough because Connect() accepts each connection before it returns.
      EXPECT_EQ(LumoListen_port(listener_, 1), 0) << errno;
    }
    return listener_;
  }

  // A lumo socket of the device, and the paired descriptor that accepted it.
  Pair Connect() {
    const int listening = listener();
    const int client = ConnectedSocket(device_, server_, kBridgePort);
    const int accepted = LumoAccept_port(listening, nullptr, nullptr);
    EXPECT_GE(accepted, 0) << errno;
    return {client, accepted};
  }

 private:
  int listener_ = -1;
};

TEST_F(Bridge, ASelectWakesForKernelDescriptorsAndLumoSocketsAlike) {
  const auto [first_client, first] = Connect();
  const auto [second_client, second] = Connect();
  int kernel[2];
  ASSERT_EQ(pipe(kernel), 0);

  // Without a time-out, the lumo side of this call must end with it.
  auto by_pipe =
      std::async(std::launch::async, SelectReadable, std::vector{kernel[0], first}, nullptr);
  // Still waiting after 20 ms shows that neither descriptor counts as readable before the write
  // below.
  EXPECT_EQ(by_pipe.wait_for(20ms), std::future_status::timeout);
  ASSERT_EQ(write(kernel[1], "k", 1), 1);
  const Selected woken = by_pipe.get();
  EXPECT_EQ(woken.result, 1);
  // Only the pipe has data; the idle lumo socket must be taken out of the set although it was
  // waited for.
  EXPECT_EQ(woken.readable, (std::vector{true, false}));

  // A function handed to std::async loses its default arguments, hence the explicit nullptr.
  auto by_socket = std::async(std::launch::async, SelectReadable, std::vector{second}, nullptr);
  EXPECT_EQ(by_socket.wait_for(20ms), std::future_status::timeout);
  SendAll(second_client, "x");
  const Selected data = by_socket.get();
  EXPECT_EQ(data.result, 1);
  EXPECT_EQ(data.readable, std::vector{true});
  char byte = 0;
  EXPECT_EQ(LumoReceive_port(second, &byte, 1, 0), 1);

  // The peer's close is something to read too.
  LumoClose(first_client);
  // Thirty seconds is a bound for failure only: a wake-up that is missed fails the test and does
  // not hang it.
  timeval patience{30, 0};
  EXPECT_EQ(SelectReadable({first}, &patience).result, 1);
  // A result of 0 is the end of the stream, which select had to report as readable.
  EXPECT_EQ(LumoReceive_port(first, &byte, 1, 0), 0);
  close(kernel[0]);
  close(kernel[1]);
}

TEST_F(Bridge, ReportsEveryDescriptorWritableButKeepsOnlyReadableOnesInTheReadSet) {
  const auto [client, accepted] = Connect();
  fd_set read, write;
  FD_ZERO(&read);
  FD_ZERO(&write);
  FD_SET(accepted, &read);
  FD_SET(accepted, &write);
  timeval patience{30, 0};
  // The socket is writable, which ends the wait, but it has nothing to read.
  EXPECT_EQ(LumoSelect_port(accepted + 1, &read, &write, nullptr, &patience), 0);
  EXPECT_FALSE(FD_ISSET(accepted, &read));
  // Only the accepted descriptor was asked about, yet each number below nfds comes back set. The
  // result of 0 above therefore counts the read set alone.
  for (int fd = 0; fd <= accepted; ++fd) EXPECT_TRUE(FD_ISSET(fd, &write)) << fd;
  // This number equals nfds and so lies just outside the range that select may touch.
  EXPECT_FALSE(FD_ISSET(accepted + 1, &write));
}

TEST_F(Bridge, ASelectReportsADatagramThatWaitsToBeRead) {
  const int receiver = LumoSocket_port(kLumoDomain, SOCK_DGRAM, 0);
  ASSERT_EQ(LumoBind_port(receiver, SocketAddress(kServerId, 92), SocketAddress::kSize), 0);
  const int sender = BoundSocket(device_, SOCK_DGRAM);
  SocketAddress to(kServerId, 92);
  ASSERT_EQ(LumoSendTo(sender, "hello", 5, 0, to, SocketAddress::kSize), 5);
  timeval patience{30, 0};
  const Selected selected = SelectReadable({receiver}, &patience);
  EXPECT_EQ(selected.result, 1);
  EXPECT_EQ(selected.readable, std::vector{true});
  char bytes[8] = {};
  // The buffer has room for 8, so a result of 5 is the datagram's own length and not a cut.
  EXPECT_EQ(LumoRecvFrom_port(receiver, bytes, sizeof(bytes), 0, nullptr, nullptr), 5);
  LumoClose_port(receiver);
}

TEST_F(Bridge, SendsInChunksOfAThousandBytes) {
  const int receiver = BoundSocket(server_, SOCK_DGRAM, 91);
  const int sender = LumoSocket_port(kLumoDomain, SOCK_DGRAM, 0);
  ASSERT_EQ(LumoBind_port(sender, SocketAddress(kDeviceId, 0), SocketAddress::kSize), 0);
  ASSERT_EQ(LumoConnect_port(sender, SocketAddress(kServerId, 91), SocketAddress::kSize), 0);
  const std::string data = Pattern(2500);
  // One call reports the whole 2500 although it leaves as three datagrams.
  EXPECT_EQ(LumoSend_port(sender, data.data(), data.size(), 0), 2500);
  std::string received;
  for (const int size : {1000, 1000, 500}) {
    // Twice the chunk size, so a datagram of more than 1000 bytes would show its true length and
    // fail the comparison.
    std::string datagram(2000, '\0');
    EXPECT_EQ(LumoRecvFrom(receiver, datagram.data(), datagram.size(), 0, nullptr, nullptr), size);
    received += datagram.substr(0, size);
  }
  EXPECT_TRUE(received == data);

  // A descriptor that is not paired fails at once.
  EXPECT_EQ(LumoSend_port(receiver, data.data(), data.size(), 0), -1);
  LumoClose_port(sender);
}

TEST_F(Bridge, PassesOptionsOfPairedDescriptorsOverAndOthersToTheKernel) {
  const auto [client, accepted] = Connect();
  EXPECT_EQ(LumoFcntl_port(accepted, F_GETFL), 0);
  EXPECT_EQ(LumoFcntl_port(accepted, F_SETFL, O_NONBLOCK), 0);
  char byte = 0;
  // EAGAIN shows that the flag set through the bridge reached the lumo socket, since a blocking
  // receive would wait here.
  EXPECT_EQ(ErrorOf(LumoReceive_port(accepted, &byte, 1, 0)), EAGAIN);
  unsigned value = 7;
  socklen_t length = sizeof(value);
  EXPECT_EQ(LumoGetSockOpt_port(accepted, SOL_SOCKET, SO_RCVBUF, &value, &length), 1);
  EXPECT_EQ(LumoSetSockOpt_port(accepted, SOL_SOCKET, SO_RCVBUF, &value, length), 0);
  // The get answered 1 without touching the buffer, so the 7 put there beforehand is still in
  // place.
  EXPECT_EQ(value, 7u);

  int kernel[2];
  ASSERT_EQ(pipe(kernel), 0);
  EXPECT_EQ(LumoFcntl_port(kernel[0], F_SETFL, O_NONBLOCK), 0);
  EXPECT_EQ(LumoFcntl_port(kernel[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  // ENOTSOCK is the kernel's answer for a pipe, which proves that the call was passed on.
  EXPECT_EQ(ErrorOf(LumoGetSockOpt_port(kernel[0], SOL_SOCKET, SO_RCVBUF, &value, &length)),
            ENOTSOCK);
  EXPECT_EQ(LumoClose_port(kernel[0]), 0);
  EXPECT_EQ(LumoClose_port(kernel[1]), 0);
  EXPECT_EQ(ErrorOf(LumoClose_port(kernel[0])), EBADF);
}

TEST_F(Bridge, ACloseFreesTheLumoDescriptorAndBothPipeEnds) {
  const size_t free_before = FreeDescriptors();
  const int fd = LumoSocket_port(kLumoDomain, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // FreeDescriptors() counts lumo descriptors: a stream socket takes one of them, and its pipe
  // does not show in the count.
  EXPECT_EQ(FreeDescriptors(), free_before - 1);
  int probe[2];
  ASSERT_EQ(pipe(probe), 0);
  close(probe[0]);
  close(probe[1]);
  EXPECT_EQ(LumoClose_port(fd), 0);
  EXPECT_EQ(FreeDescriptors(), free_before);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(ErrorOf(LumoBind_port(fd, SocketAddress(kDeviceId, 0), SocketAddress::kSize)), EBADF);
}

TEST_F(Bridge, ACloseThatWaitsForAPeerThatReadsNothingHoldsUpNoOtherCall) {
  const auto [client, accepted] = Connect();
  // Fetched before the close begins, so that the wait below can see when the close is under way.
  const auto socket =
      server_.manager().GetLumoBaseSocket(kConnectionId, LumoGetSocketStreamID(client));
  ASSERT_TRUE(socket);
  // With the device's input held, the sent bytes stay unacknowledged and the close has to wait for
  // them.
  link_.device().HoldInput();
  const std::string bytes = Pattern(24'000);
  ASSERT_EQ(LumoSend_port(accepted, bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  auto closing = std::async(std::launch::async, LumoClose_port, accepted);
  // The other calls must start after the close has, or they would prove nothing about running
  // beside it.
  ASSERT_TRUE(WaitUntil([&] { return socket->IsClosedByApplication(); }));

  int kernel[2];
  ASSERT_EQ(pipe(kernel), 0);
  auto others = std::async(std::launch::async, [&, closed = accepted] {
    timeval now{0, 0};
    // A zero time-out polls: the empty pipe gives 0 at once unless the closing call blocks the
    // bridge.
    const int selected = SelectReadable({kernel[0]}, &now).result;
    const int fd = LumoSocket_port(kLumoDomain, SOCK_STREAM, 0);
    // A second close of the closing descriptor must not free its number meanwhile.
    const int again = ErrorOf(LumoClose_port(closed));
    return std::tuple(selected, fd >= 0, LumoClose_port(fd), again, IsOpen(closed));
  });
  // Both findings are taken before the input is released and checked after it. Checking them first
  // could leave the futures waiting for a close that cannot end.
  const bool proceeded = others.wait_for(30s) == std::future_status::ready;
  const bool still_closing = closing.wait_for(0s) == std::future_status::timeout;
  link_.device().ReleaseInput();
  EXPECT_TRUE(proceeded);
  EXPECT_TRUE(still_closing);
  EXPECT_EQ(others.get(), std::tuple(0, true, 0, EBADF, true));
  EXPECT_EQ(closing.get(), 0);
  // Asking for one byte more than was sent reads up to the end of the stream, so a missing or an
  // extra byte would show.
  EXPECT_EQ(ReceiveUpTo(client, bytes.size() + 1), bytes);
  close(kernel[0]);
  close(kernel[1]);
}

TEST_F(Bridge, AMissingPipeCostsNeitherTheProcessNorADescriptor) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit saved = limit;

  // A pipe whose read end does not fit an fd_set.
  ASSERT_GE(saved.rlim_max, rlim_t{FD_SETSIZE + 8});
  // The few numbers above FD_SETSIZE let pipe() itself succeed, so the refusal has to come from
  // the check of its size.
  limit.rlim_cur = FD_SETSIZE + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> fillers;
  // dup() returns the lowest free number, so this fills every gap up to FD_SETSIZE - 1. A failed
  // dup ends the loop too, and the assertion after it then reports that.
  while (fillers.empty() || (fillers.back() >= 0 && fillers.back() < FD_SETSIZE - 1)) {
    fillers.push_back(dup(0));
  }
  ASSERT_EQ(fillers.back(), FD_SETSIZE - 1);
  const int next = dup(0);
  close(next);
  size_t free_before = FreeDescriptors();
  EXPECT_EQ(ErrorOf(LumoSocket_port(kLumoDomain, SOCK_STREAM, 0)), EMFILE);
  EXPECT_EQ(FreeDescriptors(), free_before);
  const int after = dup(0);
  // Had the refused socket kept its pipe, this number would still be taken and dup() would return
  // a higher one.
  EXPECT_EQ(after, next);
  close(after);
  for (const int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  // No descriptor is left for the pipe. The sanitizers test memory through pipes of their own,
  // which this would deny them.
#if !defined(FENROW_SANITIZED)
  const int lowest_free = dup(0);
  close(lowest_free);
  // Every number below lowest_free is in use and the limit bars the rest, so pipe() fails with
  // EMFILE.
  limit.rlim_cur = lowest_free;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  free_before = FreeDescriptors();
  EXPECT_EQ(ErrorOf(LumoSocket_port(kLumoDomain, SOCK_STREAM, 0)), EMFILE);
  EXPECT_EQ(FreeDescriptors(), free_before);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
#endif
}

}  // namespace
}  // namespace test
