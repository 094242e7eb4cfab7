#include "common/SharedOutInterface/app_socket_connect_info.h"

#include <netinet/in.h>

std::string AppSocketConnectInfo::to_string() const {
  return (protocol == IPPROTO_TCP ? "tcp, " : "udp, ") + std::to_string(connection_id) + ", " +
         std::to_string(stream_id) + ", " + source.ToString() + ", " + destination.ToString();
}
