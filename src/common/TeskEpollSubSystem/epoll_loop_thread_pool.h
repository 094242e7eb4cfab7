#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
class MessageLoop;
class Thread;
}  // namespace base

class UdpSocketOwner;

// A descriptor with one of these as its highest bit belongs to a downlink or an uplink thread.
inline constexpr int kDownlinkFdBit = 0x20000000;
inline constexpr int kUplinkFdBit = 0x40000000;

namespace net {

class EpollLoop;
class IPEndPoint;

// Owns the protocol threads, the service thread and the receive thread with its loop, and says
// which thread owns a descriptor. The one instance and its threads live until the process ends.
// After setMaxThreadNum it is only read, from any thread.
class EpollLoopThreadPool {
 public:
  static EpollLoopThreadPool* GetInstance();

  EpollLoopThreadPool(const EpollLoopThreadPool&) = delete;
  EpollLoopThreadPool& operator=(const EpollLoopThreadPool&) = delete;

  // Starts all threads. Called once, before any other thread uses the pool. Ends the process with
  // status 1 when the counts leave no general thread.
  void setMaxThreadNum(int uplink, int downlink, int total);

  // The number of protocol threads; 0 until they are started.
  int total_thread_num() const { return thread_num_max_; }

  // The loop that owns `fd`; the service loop for 0.
  base::MessageLoop* getMessageLoop(int fd) const;
  // The uplink loops come first, then the downlink loops, then the general ones. The general loops
  // also stand in for a group that has no thread.
  int getMessageLoopIndex(int fd) const;
  // -1 for a loop that is no protocol thread's.
  int getMessageLoopIndex(base::MessageLoop* loop) const;
  std::vector<base::MessageLoop*> getMessageLoopPool() const { return msg_pool_; }

  EpollLoop* GetEpollLoop() const { return epoll_loop_.get(); }

  // A new IPv4 UDP socket, or -1.
  int create_fd();
  // -1, with nothing closed, for a descriptor that the receive loop does not know.
  int close_fd(int fd);

  // Binds the socket and adds it to the receive loop: 0, or -1 with errno. A refusal under
  // system:net_closed gives ENETDOWN and leaves the socket open; any other failure closes it.
  int bind_and_Listen(int fd, const IPEndPoint& address, uint16_t& port, UdpSocketOwner* owner);
  // Prepares and binds the socket: `fd`, or -1 with errno after closing it.
  int bind_and_listen_socket(int fd, const IPEndPoint& address, uint16_t& port);

  // Descriptors are not translated: these give back what they get.
  int GetRealSystemSocket(int mapped_fd) const;
  int GetMappedSystemSocket(int real_fd) const;
  void ClearSystemSocketMapping(int mapped_fd) const;

  // The receive loop needs neither starting nor waking.
  void Run() {}
  void broadcast() {}

 private:
  EpollLoopThreadPool();
  ~EpollLoopThreadPool();

  void StartProtocolThreads(const std::string& base_name, int count);
  void StartReceiveThread();

  int thread_num_max_ = 0;
  int downlink_thread_num_ = 0;
  int uplink_thread_num_ = 0;
  uint32_t thread_num_bit_mask_ = 0;
  std::unique_ptr<EpollLoop> epoll_loop_;
  std::vector<std::unique_ptr<base::Thread>> protocol_threads_;
  std::vector<base::MessageLoop*> msg_pool_;
  std::unique_ptr<base::Thread> service_thread_;
  base::MessageLoop* service_loop_ = nullptr;
  std::unique_ptr<base::Thread> receive_thread_;
};

}  // namespace net
