#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/health_check/tcp_connection_handler.h"

namespace health_check {

// Listens on the addresses of its handlers, on a thread of its own. One thread at a time controls
// it, and changes the handlers and limits only while it is stopped. An address that cannot be bound
// ends the process with status 1.
class TcpServer {
 public:
  // What the server holds. Anyone may open connections to it, so a new connection beyond the
  // limit closes the oldest, and one that stays silent too long is closed.
  struct Limits {
    size_t connections = 64;
    std::chrono::milliseconds idle = std::chrono::seconds(10);
  };

  // Any thread may read them.
  struct Counts {
    size_t held = 0;
    size_t replaced = 0;  // the oldest, closed for a newer one
    size_t idle = 0;      // closed for their silence
  };

  TcpServer();
  ~TcpServer();

  void set_limits(const Limits& limits);
  Counts counts() const;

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
