#include "support/tcp_client.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace test {

base::ScopedFD ConnectTcp(uint16_t port) {
  base::ScopedFD fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fd.reset();
  return fd;
}

}  // namespace test
