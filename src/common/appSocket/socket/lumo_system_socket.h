#pragma once

#include <sys/socket.h>

#include <cstddef>

// Has a socket's data calls, and transfers nothing. Stateless, for any thread.
class LumoSystemSocket {
 public:
  int Send(const void* /*data*/, size_t /*length*/, int /*flags*/) { return 0; }
  int SendTo(const void* /*data*/, size_t /*length*/, unsigned /*flags*/, sockaddr* /*to*/,
             socklen_t /*to_length*/) {
    return 0;
  }
  int Recv(void* /*buffer*/, size_t /*length*/, int /*flags*/) { return 0; }
  int RecvFrom(void* /*buffer*/, size_t /*length*/, unsigned /*flags*/, sockaddr* /*from*/,
               socklen_t* /*from_length*/) {
    return 0;
  }
};
