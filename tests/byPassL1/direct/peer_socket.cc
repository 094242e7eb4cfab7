#include "peer_socket.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/logging.h"
#include "support/child_process.h"

namespace test {
namespace {

sockaddr_in SockAddr(const net::IPEndPoint& endpoint) {
  sockaddr_in address{};
  uint32_t length = sizeof address;
  CHECK(endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&address), &length));
  return address;
}

}  // namespace

net::IPEndPoint Loopback(uint8_t last_byte, uint16_t port) {
  return {net::IPAddressNumber{127, 0, 0, last_byte}, port};
}

PeerSocket::PeerSocket(const net::IPEndPoint& address) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  CHECK(fd_ >= 0);
  const sockaddr_in bound = SockAddr(address);
  CHECK(bind(fd_, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0)
      << address.ToString();
  sockaddr_in actual{};
  socklen_t length = sizeof actual;
  CHECK(getsockname(fd_, reinterpret_cast<sockaddr*>(&actual), &length) == 0);
  CHECK(address_.FromSockAddr(reinterpret_cast<const sockaddr*>(&actual), length));
}

PeerSocket::~PeerSocket() { close(fd_); }

void PeerSocket::SendTo(const net::IPEndPoint& target, const std::string& bytes) const {
  const sockaddr_in address = SockAddr(target);
  CHECK(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address) == static_cast<ssize_t>(bytes.size()));
}

std::optional<PeerSocket::Datagram> PeerSocket::Receive(int patience_ms) const {
  pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
  if (poll(&readable, 1, patience_ms) != 1) return std::nullopt;
  std::string bytes(4096, '\0');
  sockaddr_in source{};
  socklen_t length = sizeof source;
  const ssize_t size = recvfrom(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&source), &length);
  if (size < 0) return std::nullopt;
  bytes.resize(static_cast<size_t>(size));
  Datagram datagram{std::move(bytes), {}};
  CHECK(datagram.source.FromSockAddr(reinterpret_cast<const sockaddr*>(&source), length));
  return datagram;
}

std::vector<PeerSocket::Datagram> PeerSocket::Drain() const {
  std::vector<Datagram> all;
  while (std::optional<Datagram> datagram = Receive(0)) all.push_back(std::move(*datagram));
  return all;
}

uint16_t FreePortRange(uint8_t host, int count) {
  // Apart for each process, since tests run side by side.
  for (int first = 20000 + getpid() % 400 * count; first + count < 32000; first += count) {
    bool free = true;
    for (int port = first; free && port < first + count; ++port) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in address = SockAddr(Loopback(host, static_cast<uint16_t>(port)));
      free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      close(fd);
    }
    if (free) return static_cast<uint16_t>(first);
  }
  return 0;
}

}  // namespace test
