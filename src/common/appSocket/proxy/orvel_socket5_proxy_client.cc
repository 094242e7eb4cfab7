#include "common/appSocket/proxy/orvel_socket5_proxy_client.h"

#include <arpa/inet.h>

#include <cerrno>

#include "base/logging.h"
#include "common/appSocket/api/lumo_socket.h"

namespace {

sockaddr_in MakeAddress(const std::string& text, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(text.c_str());
  return address;
}

}  // namespace

OrvelSocket5ProxyClient::OrvelSocket5ProxyClient(const char* bind_local_ip,
                                                 const char* s5_server_ip) {
  CHECK(bind_local_ip && s5_server_ip);
  local_ip = bind_local_ip;
  proxy_server = s5_server_ip;
  VLOG(1) << "OrvelSocket5ProxyClient::init and local_ip is:" << local_ip
          << " proxy server is: " << proxy_server;
}

int OrvelSocket5ProxyClient::CreateSocket(bool stream) const {
  const int fd = LumoSocket(kLumoProxyDomain, stream ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd != -1 && !Prepare(fd, stream)) return -1;
  VLOG(1) << "OrvelSocket5ProxyClient::CreateSocket , type="
          << (stream ? "tcp_socket" : "udp_socket") << " fd=" << fd;
  return fd;
}

// Closes the socket when it fails.
bool OrvelSocket5ProxyClient::Prepare(int fd, bool stream) const {
  const auto give_up = [fd](const char* step) {
    const int error = errno;
    VLOG(0) << "OrvelSocket5ProxyClient::CreateSocket got socket " << fd << " but " << step
            << " failed and remove socket ";
    LumoClose(fd);
    errno = error;
    return false;
  };
  sockaddr_in local = MakeAddress(local_ip, 0);
  if (LumoBind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) return give_up("bind");
  sockaddr_in server = MakeAddress(proxy_server, stream ? tcp_proxy_port : udp_proxy_port);
  if (LumoProxyServerSet(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) < 0) {
    return give_up("set proxy server");
  }
  return true;
}

int OrvelSocket5ProxyClient::Connect(int fd, const sockaddr* address, socklen_t length) const {
  return LumoConnect(fd, address, length);
}
