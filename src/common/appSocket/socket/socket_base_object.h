#pragma once

// An entry of the descriptor table: a socket, or on its own the place of an epoll instance. Shared
// by the table and whoever is using it; any thread.
class SocketBaseObject {
 public:
  SocketBaseObject(int domain, int type, int protocol)
      : socket_domain_(domain), socket_type_(type), socket_protocol_(protocol) {}
  SocketBaseObject(const SocketBaseObject&) = delete;
  SocketBaseObject& operator=(const SocketBaseObject&) = delete;
  virtual ~SocketBaseObject() = default;

  int GetDomain() const { return socket_domain_; }
  int GetType() const { return socket_type_; }
  int GetProtocol() const { return socket_protocol_; }

 private:
  const int socket_domain_;
  const int socket_type_;
  const int socket_protocol_;
};
