#pragma once

#include <cstdint>
#include <optional>

#include "common/SharedOutInterface/socket_event.h"
#include "common/TeskEpollSubSystem/udp_packet_item.h"
#include "net/base/ip_endpoint.h"

class UdpSocketOwner;

enum EpollFdType : int { FD_TYPE_UDP = 0, FD_TYPE_RELAY = 1 };

// What the receive loop knows of one socket. Copies travel with its events.
struct epoll_fd_info {
  int interface_index = 0;  // The registrant's own; the loop only hands it back.
  int fd = 0;
  EpollFdType fd_type_ = FD_TYPE_UDP;
  net::IPEndPoint address;
  SocketEventCallback callback = nullptr;
  void* argument = nullptr;
  UdpSocketOwner* port = nullptr;  // Null for the relay socket.
};

// The datagrams of one connection id from one receive pass, on their way to a protocol thread.
struct AddDataParam {
  int fd = 0;
  uint64_t connection_id = 0;
  net::IPEndPoint self_address;
  UdpPacketList datagrams;
  epoll_fd_info fd_info;
  uint32_t sequence = 0;  // The same for all groups of a pass.
  // Held until the group has been handled; empty for a connection's own datagrams.
  StrangerShare strangers;
  // Posted to the thread of the descriptor that the id is bound to, not to the socket's.
  bool direct = false;
};

// Where the receive loop sends the datagrams of one connection id, decided with one look-up.
struct IdRoute {
  // The descriptor whose thread takes the id's groups in place of the receiving socket's thread.
  std::optional<int> direct_target;
  // No connection has bound the id, so its datagrams count against the strangers' share.
  bool stranger = false;
};

// The packet port as the receive loop sees it. It must outlive every task posted to it.
class UdpSocketOwner {
 public:
  // Runs as a task on a protocol thread.
  virtual void add_socket_data(AddDataParam param) = 0;

  // The rest is called on the receive thread, and must not block.

  // `fd` has become writable after a blocked send.
  virtual void NotifyUdpCanWriteEvent(int fd, const net::IPEndPoint& address) = 0;
  virtual IdRoute RouteOf(uint64_t connection_id) const = 0;
  virtual const char* WorkModeName() const = 0;

 protected:
  ~UdpSocketOwner() = default;
};
