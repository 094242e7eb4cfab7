#pragma once

namespace net {
class IPEndPoint;
}

// Consumes the datagrams of a descriptor, on the protocol thread that owns the descriptor.
class SocketDataInIF {
 public:
  // `data` is valid during the call, and the consumer may change it in place. True asks for the
  // next datagram; false leaves the rest queued for the descriptor's next event.
  virtual bool processSocketDataIn(int fd, const net::IPEndPoint& self_address,
                                   const net::IPEndPoint& peer_address, char* data, int length) = 0;

 protected:
  ~SocketDataInIF() = default;
};
