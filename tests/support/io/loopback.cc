#include "support/io/loopback.h"

#include <poll.h>
#include <unistd.h>

#include "base/byte_io.h"
#include "base/logging.h"
#include "net/base/net_util.h"
#include "support/wait.h"

namespace test {

std::string Datagram(uint64_t connection_id, std::string_view payload) {
  uint8_t header[9];
  base::LittleEndianWriter writer(header);
  writer.Write<uint8_t>(0x0C).Write<uint64_t>(connection_id);
  return std::string(base::AsChars(writer.written())).append(payload);
}

UdpPeer::UdpPeer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  net::SockaddrStorage local;
  CHECK(Loopback().ToSockAddr(local.addr, &local.addr_len));
  CHECK(bind(fd_, local.addr, local.addr_len) == 0);
  CHECK(getsockname(fd_, local.addr, &local.addr_len) == 0);
  CHECK(address_.FromSockAddr(local.addr, local.addr_len));
}

UdpPeer::~UdpPeer() { close(fd_); }

void UdpPeer::Send(const net::IPEndPoint& destination, std::string_view bytes) const {
  net::SockaddrStorage to;
  CHECK(destination.ToSockAddr(to.addr, &to.addr_len));
  CHECK(sendto(fd_, bytes.data(), bytes.size(), 0, to.addr, to.addr_len) >= 0);
}

std::optional<UdpPeer::Received> UdpPeer::Receive() const {
  pollfd readable{fd_, POLLIN, 0};
  if (poll(&readable, 1, std::chrono::milliseconds(kPatience).count()) != 1) return std::nullopt;
  char buffer[4096];
  net::SockaddrStorage from;
  const ssize_t length = recvfrom(fd_, buffer, sizeof(buffer), 0, from.addr, &from.addr_len);
  net::IPEndPoint source;
  if (length < 0 || !source.FromSockAddr(from.addr, from.addr_len)) return std::nullopt;
  return Received{std::string(buffer, length), source};
}

}  // namespace test
