#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "include/orvel/semaphore.h"
#include "net/base/ip_endpoint.h"

namespace base {
class Thread;
}

// Hears of the direct sockets' events, on the driver's thread "L1ByPass". It drains the socket
// each time, since the sockets are edge-triggered, and never destroys the driver from here.
class LayerOneDirectSocketDriverVistor {
 public:
  virtual void OnUdpDataIn(int fd) = 0;
  // The same event, offered as a report that the socket can send.
  virtual void OnUdpDataCanSend(int fd) = 0;

 protected:
  ~LayerOneDirectSocketDriverVistor() = default;
};

// The system's end of the direct UDP sockets of the bypass: it opens, watches, closes and sends.
// It keeps no list of the sockets. Any thread may call it.
class LayerOneDirectSocketDriver {
 public:
  explicit LayerOneDirectSocketDriver(LayerOneDirectSocketDriverVistor* vistor) : vistor_(vistor) {}
  virtual ~LayerOneDirectSocketDriver() = default;

  // The descriptor of an IPv4 UDP socket bound to `self`, or -1.
  virtual int CreateUdpSocket(const net::IPEndPoint& self) = 0;
  // From then on the socket's events reach the visitor. It also makes the socket non-blocking.
  virtual void WatchRWEvent(int fd) = 0;
  virtual void CloseSocket(int fd) = 0;
  // What sendto returns, or -1 with nothing sent while system:net_closed is set or for a peer
  // without an address.
  virtual int SendSocketData(int fd, const unsigned char* data, int len,
                             const net::IPEndPoint& peer) = 0;

 protected:
  LayerOneDirectSocketDriverVistor* const vistor_;
};

// One edge-triggered epoll set, served by the thread "L1ByPass", for every direct socket of its
// owner. Owned by the bypass's socket helper; destroyed on any thread but its own.
class DirectSocketDriverImplement final : public LayerOneDirectSocketDriver {
 public:
  explicit DirectSocketDriverImplement(LayerOneDirectSocketDriverVistor* vistor);
  DirectSocketDriverImplement(const DirectSocketDriverImplement&) = delete;
  DirectSocketDriverImplement& operator=(const DirectSocketDriverImplement&) = delete;
  // Returns once the receive loop has ended.
  ~DirectSocketDriverImplement() override;

  // Ends the receive loop and returns once it has ended; the visitor hears nothing afterwards.
  // The sockets can still be sent on and closed. Again, it does nothing.
  void Stop();

  int CreateUdpSocket(const net::IPEndPoint& self) override;
  void WatchRWEvent(int fd) override;
  void CloseSocket(int fd) override;
  int SendSocketData(int fd, const unsigned char* data, int len,
                     const net::IPEndPoint& peer) override;

 private:
  void DoReceiveLoop();

  int epoll_fd_ = -1;
  std::atomic<bool> running_{false};
  kry::semaphore exit_semaphore_{0};
  std::array<int, 2> wake_pipe_{-1, -1};  // Read end, write end.
  std::unique_ptr<base::Thread> thread_;
};
