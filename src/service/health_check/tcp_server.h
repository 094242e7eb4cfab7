#pragma once

#include <memory>
#include <string>

#include "service/health_check/tcp_connection_handler.h"

namespace health_check {

// Listens on the addresses of its handlers, on a thread of its own. One thread at a time controls
// it, and changes the handlers only while it is stopped. An address that cannot be bound ends the
// process with status 1.
class TcpServer {
 public:
  TcpServer();
  ~TcpServer();

  // An empty host means every local address.
  void add_handler(const std::string& host, int port,
                   std::shared_ptr<TcpConnectionHandler> handler);
  std::shared_ptr<TcpConnectionHandler> find_handler(const std::string& host, int port) const;
  void remove_handler(const std::string& host, int port);
  void clear_all_handlers();

  bool is_running() const;
  void start();
  // Returns once every connection and listening socket is closed.
  void stop();

 private:
  class Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace health_check
