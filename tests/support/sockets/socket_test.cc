/*
 * Helpers and a fixture for tests of the Lumo socket calls. The free functions wrap the calls and
 * record a test failure with errno, but carry on and hand back what they got. A descriptor starts
 * in BoundSocket, which ListeningSocket and ConnectedSocket build on, and AcceptFrom gives the far
 * end. The fixture joins them into a connected pair and builds the records that announce a stream.
 * The close clock stands apart: one process-wide time that a test moves by hand.
 */
#include "support/sockets/socket_test.h"

#include <atomic>
#include <cerrno>
#include <random>

namespace test {
namespace {

// Shared by the whole process: two CloseClock objects at once would move one time, and the end of
// either would remove the hook for both.
std::atomic<int64_t> g_close_clock_us = 0;

base::TimeTicks CloseClockNow() {
  return base::TimeTicks() + base::TimeDelta::FromMicroseconds(g_close_clock_us.load());
}

}  // namespace

CloseClock::CloseClock() {
  // Far from the zero of the clock, which stands for a time never set.
  g_close_clock_us = base::TimeDelta::FromSeconds(1'000).InMicroseconds();
  // The time is set before the hook, so that the first reading is 1,000 s and not what an earlier
  // CloseClock left behind.
  LumoBaseSocket::SetCloseClockForTesting(CloseClockNow);
}

CloseClock::~CloseClock() { LumoBaseSocket::SetCloseClockForTesting(nullptr); }

void CloseClock::Advance(base::TimeDelta delta) { g_close_clock_us += delta.InMicroseconds(); }

SocketAddress::SocketAddress(uint32_t host_id, uint16_t port) {
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host_id);
}

net::IPEndPoint SocketAddress::endpoint() const {
  net::IPEndPoint endpoint;
  endpoint.FromSockAddr(reinterpret_cast<const sockaddr*>(&address), kSize);
  return endpoint;
}

int BoundSocket(const SocketHost& host, int type, uint16_t port, int domain) {
  const int fd = LumoSocket(domain, type, 0);
  // The temporary address converts to the sockaddr* of the call and lives until the end of this
  // statement.
  EXPECT_EQ(LumoBind(fd, SocketAddress(host.id(), port), SocketAddress::kSize), 0) << errno;
  return fd;
}

int ListeningSocket(const SocketHost& host, uint16_t port, int domain) {
  const int fd = BoundSocket(host, SOCK_STREAM, port, domain);
  EXPECT_EQ(LumoListen(fd, 1), 0) << errno;
  return fd;
}

int ConnectedSocket(const SocketHost& from, const SocketHost& to, uint16_t port, int type) {
  const int fd = BoundSocket(from, type);
  EXPECT_EQ(LumoConnect(fd, SocketAddress(to.id(), port), SocketAddress::kSize), 0) << errno;
  return fd;
}

int AcceptFrom(int listener) {
  SocketAddress peer;
  socklen_t length = 0;
  const int fd = LumoAccept(listener, peer, &length);
  EXPECT_GT(fd, 0) << errno;
  return fd;
}

void SendAll(int fd, std::string_view bytes) {
  // One send must take the whole of `bytes`; a short count fails the test and is not followed by a
  // second send.
  EXPECT_EQ(LumoSend(fd, bytes.data(), bytes.size(), 0), static_cast<int>(bytes.size())) << errno;
}

void SetNonblocking(int fd) { EXPECT_EQ(LumoFcntl(fd, F_SETFL, O_NONBLOCK), 0) << errno; }

void SetTimeout(int fd, int option, std::chrono::microseconds timeout) {
  // Splits into whole seconds and the rest: 1,500,000 µs becomes 1 s and 500,000 µs.
  timeval value{timeout.count() / 1'000'000, timeout.count() % 1'000'000};
  EXPECT_EQ(LumoSetSockOpt(fd, SOL_SOCKET, option, &value, sizeof(value)), 0) << errno;
}

std::string ReceiveUpTo(int fd, size_t count) {
  std::string bytes(count, '\0');
  size_t taken = 0;
  while (taken < count) {
    const int received = LumoReceive(fd, bytes.data() + taken, count - taken, 0);
    if (received <= 0) break;
    taken += received;
  }
  // Cut to what arrived, so that a short transfer shows as a shorter string and not as trailing
  // zeros.
  bytes.resize(taken);
  return bytes;
}

std::string Pattern(size_t size) {
  // Default-seeded, so equal sizes give equal bytes and a short pattern is the start of a longer
  // one.
  std::minstd_rand random;
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() >> 8);
  return bytes;
}

int SocketTest::listener() {
  if (listener_ < 0) listener_ = ListeningSocket(server_, kPort);
  return listener_;
}

SocketTest::Pair SocketTest::Connect() {
  // The listener must stand before the client connects to its port.
  const int listening = listener();
  const int client = ConnectedSocket(device_, server_, kPort);
  return {client, AcceptFrom(listening)};
}

AppSocketConnectInfo SocketTest::Record(uint32_t protocol, uint32_t stream_id, uint16_t port,
                                        uint16_t source_port) {
  return {.protocol = protocol,
          .connection_id = kConnectionId,
          .stream_id = stream_id,
          .source = SocketAddress(kDeviceId, source_port).endpoint(),
          .destination = SocketAddress(kServerId, port).endpoint(),
          .proxy = {}};
}

AppSocketConnectInfo SocketTest::ClaimRecord(const Claim& claim, uint32_t protocol,
                                             uint32_t stream_id, const SocketAddress& destination) {
  // Connection, source and destination are overwritten below, so the default ports of Record do
  // not reach the result. `claim.taken` is not read here.
  AppSocketConnectInfo record = Record(protocol, stream_id);
  record.connection_id = claim.link->connection_id();
  record.source = SocketAddress(claim.source_host, 4000).endpoint();
  record.destination = destination.endpoint();
  return record;
}

}  // namespace test
