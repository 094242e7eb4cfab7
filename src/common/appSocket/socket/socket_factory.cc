#include "common/appSocket/socket/socket_factory.h"

#include "common/appSocket/datagram/lumo_datagram_socket.h"
#include "common/appSocket/stream/lumo_stream_socket.h"

std::shared_ptr<LumoBaseSocket> MakeSocket(LumoSocketManager* manager, int domain, int type,
                                           int protocol) {
  switch (type) {
    case SOCK_STREAM:
      return std::make_shared<LumoStreamSocket>(manager, domain, type, protocol);
    case SOCK_DGRAM:
      return std::make_shared<LumoDatagramSocket>(manager, domain, type, protocol);
  }
  return nullptr;
}
