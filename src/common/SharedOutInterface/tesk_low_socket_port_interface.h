#pragma once

#include <cstdint>
#include <span>

#include "common/SharedOutInterface/socket_event.h"

namespace base {
class MessageLoop;
template <typename Signature>
class Callback;
}  // namespace base

// One datagram of a batched send. `result` is what send_socket_data would have returned for it.
struct PortDatagram {
  int fd = 0;
  TeskLowSocketPriority priority = kPriorityStreamData;
  const char* data = nullptr;
  int length = 0;
  const net::IPEndPoint* self_address = nullptr;
  const net::IPEndPoint* peer_address = nullptr;
  const base::Callback<void(int)>* callback = nullptr;
  int result = 0;
};

// The packet port beneath a QuicEngine. The socket system owns it. A descriptor is created, bound
// and given its callback, in that order, and is then read on the protocol thread that owns it.
class TeskLowSocketPortInterface {
 public:
  // The new descriptor, or -1.
  virtual int create_udp_socket(int udp_interface_index, UniqueFdDirection direction) = 0;

  // 0 on success, with the port actually bound in `port`; otherwise -1.
  virtual int bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port) = 0;

  // From now on the datagrams of `connection_id` go to `fd`.
  virtual void bind_fd_ConnectionID(int fd, uint64_t connection_id,
                                    const net::IPEndPoint* self_address) = 0;

  // The length sent, or -1. After a blocked send the descriptor's callback gets EPOLL_EVT_OUT.
  virtual int send_socket_data(int fd, TeskLowSocketPriority priority, const char* data, int length,
                               const net::IPEndPoint& self_address,
                               const net::IPEndPoint& peer_address,
                               const base::Callback<void(int)>& callback) = 0;

  // Whether send_socket_batch costs fewer system calls than one send_socket_data each.
  virtual bool sends_in_batches() const { return false; }
  // Sends the datagrams in order, each as send_socket_data would.
  virtual void send_socket_batch(std::span<PortDatagram> datagrams) {
    for (PortDatagram& datagram : datagrams) {
      datagram.result =
          send_socket_data(datagram.fd, datagram.priority, datagram.data, datagram.length,
                           *datagram.self_address, *datagram.peer_address, *datagram.callback);
    }
  }

  virtual void register_event_callback(int fd, void* argument, bool is_relay,
                                       SocketEventCallback callback) = 0;

  // Takes the next datagram; above 0 when there was one. `buffer` holds at least
  // udpPacket::kBufferSize bytes.
  virtual int read_socket_data(int fd, char* buffer, int& length,
                               net::IPEndPoint& peer_address) = 0;

  virtual int close_socket(int fd) = 0;

  // The loop of the protocol thread that owns `fd`.
  virtual base::MessageLoop* get_runtime_loop(int fd) = 0;

 protected:
  ~TeskLowSocketPortInterface() = default;
};
