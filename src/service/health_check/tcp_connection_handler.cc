#include "service/health_check/tcp_connection_handler.h"

#include <sys/socket.h>

#include <cerrno>

namespace health_check {

bool TcpPeekHandler::handle(int fd) {
  // Unread bytes would wake the listener again at once, for ever.
  char discarded[4096];
  const ssize_t count = recv(fd, discarded, sizeof discarded, MSG_DONTWAIT);
  return count > 0 || (count < 0 && (errno == EAGAIN || errno == EINTR));
}

}  // namespace health_check
