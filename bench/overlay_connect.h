#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>

#include "common/appSocket/api/lumo_socket.h"
#include "platform/echo.h"
#include "platform/launchers/common/endpoint_launcher.h"

namespace bench {

using platform::HostPort;

// A stream socket through the overlay along the route, whose receives wait at most `patience`;
// -1 when it cannot be made.
inline int ConnectThroughOverlay(const platform::EchoRoute& route, std::chrono::seconds patience) {
  const int fd = LumoSocket(kLumoDomain, SOCK_STREAM, 0);
  sockaddr_in self = HostPort(route.from, 0);
  sockaddr_in server = HostPort(route.to, route.port);
  if (fd < 0 || LumoBind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
      LumoConnect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    return -1;
  }
  timeval limit{patience.count(), 0};
  LumoSetSockOpt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// The route of a device's echo rounds: from its own host to the app server that its command line
// names, on the echo port.
inline platform::EchoRoute RouteToServer(const platform::Launcher& launcher, uint32_t host_id,
                                         std::chrono::seconds patience) {
  return {.from = host_id,
          .to = launcher.HostId("server"),
          .port = platform::ReadEchoPort(launcher),
          .patience = patience};
}

}  // namespace bench
