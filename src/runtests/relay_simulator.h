#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace base {
class Thread;
}

// A relay for trying the gateway: it serves two gateways on the loopback address, admits every host
// with the placeholder key and routes between them. It works on a thread of its own; the thread
// that starts it owns it.
class RelaySimulator {
 public:
  // Every host gets the same cipher suite.
  explicit RelaySimulator(int cipher_suite = 1);
  ~RelaySimulator();

  // Listens on `port`, or on a free one for 0. False, after a log line, when it cannot. Call once.
  bool Start(uint16_t port);
  uint16_t port() const { return port_; }
  // The stream and datagram messages handed on to a registered host so far. Any thread.
  uint64_t data_messages_routed() const { return data_messages_routed_.load(); }

 private:
  class Server;

  const int cipher_suite_;
  uint16_t port_ = 0;
  // Declared before `thread_`, so that it outlasts the server that counts into it.
  std::atomic<uint64_t> data_messages_routed_{0};
  std::unique_ptr<base::Thread> thread_;
  std::unique_ptr<Server> server_;  // Used and destroyed on `thread_`.
};

// Starts a simulator for the rest of the process's life on `port`, or on a free one when that is
// taken or 0, and returns the port; 0 when it cannot listen at all. Call once.
uint16_t simu_tesk_relay_run(uint16_t port);
