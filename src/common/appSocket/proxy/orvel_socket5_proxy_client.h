#pragma once

#include <sys/socket.h>

#include <string>

#include "common/util/log_item.h"

// Opens lumo sockets that reach their targets through a proxy server. No proxy protocol is spoken:
// the target travels in the connect record. Owned by the program; any thread may use it.
class OrvelSocket5ProxyClient {
 public:
  // Both are host ids, as a dotted quad or as one decimal number.
  OrvelSocket5ProxyClient(const char* bind_local_ip, const char* s5_server_ip);

  // A bound stream or datagram socket with its proxy server set, or -1.
  int CreateSocket(bool stream) const;
  int Connect(int fd, const sockaddr* address, socklen_t length) const;

 private:
  static constexpr int tcp_proxy_port = 1080;
  static constexpr int udp_proxy_port = 1081;

  bool Prepare(int fd, bool stream) const;

  std::string local_ip;
  std::string proxy_server;
  LogItem log_category_{LogItem::kInfo, "proxy", "OrvelSocket5ProxyClient", LogItem::kOn};
};
