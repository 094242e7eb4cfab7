#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/SharedOutInterface/socket_event.h"
#include "common/SharedOutInterface/tesk_low_socket_port_interface.h"
#include "net/base/ip_endpoint.h"

namespace base {
template <typename Signature>
class Callback;
}
namespace net {
struct QuicPacketView;
}

class QuicEngineBase;
class SocketDataInIF;
struct epoll_tls_ctrl;

// Says who consumes the datagrams of a descriptor.
struct epoll_info {
  int fd = 0;
  SocketDataInIF* consumer = nullptr;
  net::IPEndPoint bound_address;
};

// Stands between an engine's packet port and the consumers of its datagrams. Owned by the engine.
// It takes no lock: a descriptor's records live on the protocol thread that owns the descriptor.
// Creating, binding and closing may be asked from any thread; the rest runs on the owner.
class TeskEpollProxy {
 public:
  explicit TeskEpollProxy(const QuicEngineBase* engine) : engine_(engine) {}
  TeskEpollProxy(const TeskEpollProxy&) = delete;
  TeskEpollProxy& operator=(const TeskEpollProxy&) = delete;
  virtual ~TeskEpollProxy() = default;

  // The new descriptor, or -1 when the system has no socket to give.
  int CreateUdpSocket(int udp_interface_index, UniqueFdDirection direction);

  // 0 with the bound port in `port`, or -1 with errno. The consumer is called on the descriptor's
  // thread, and must live until that thread has run DisabledUdpEvent or CloseEndpoint.
  int bindLocalAddr(int fd, SocketDataInIF* consumer, const net::IPEndPoint& address,
                    uint16_t& port);

  // The length sent, or -1. After a blocked send, the callback of the descriptor's first send since
  // ResetUdpEvent runs with 1 once the port takes data again. `packet_view` may be null.
  int udpSend(int fd, const char* data, size_t length, const net::IPEndPoint& self_address,
              const net::IPEndPoint& peer_address, const base::Callback<void(int)>& callback,
              const net::QuicPacketView* packet_view);

  // Whether a datagram of `fd` may wait in the calling thread's TeskPacketBatch: the port gains by
  // batches, and this is the thread that owns the descriptor, with a loop that runs the batch.
  bool CanBatchSends(int fd) const;
  // Each datagram as udpSend would send it, with as few system calls as the port can; called by the
  // thread's TeskPacketBatch, on the thread that owns the descriptors.
  void udpSendBatch(std::span<PortDatagram> datagrams);
  static TeskLowSocketPriority PriorityOf(const net::QuicPacketView* packet_view);

  // These send what the calling thread's batch holds first, so that nothing waits in it for a
  // descriptor that is going.
  // Forgets the descriptor's consumer and write-unblock callback, on the calling thread only.
  void DisabledUdpEvent(int fd);
  // Forgets only the write-unblock callback, on the calling thread.
  void ResetUdpEvent(int fd);
  // Closes the descriptor. Its thread forgets it at once when that is the caller, else in a task.
  void CloseEndpoint(int fd);

  // These change the calling thread's records.
  void AddUserInThread(const epoll_info& info);
  void RemoveUserInThread(int fd);

  // The port's callback; `argument` is the proxy.
  static void epoll_event_cb(int fd, const net::IPEndPoint& address, int events, void* argument);

  // Hands the queued datagrams to the consumer. False when the descriptor has none.
  bool processUdpDataIn(int fd, const net::IPEndPoint& address);
  bool processUdpCanWrite(int fd, const net::IPEndPoint& address);

 private:
  static constexpr uint64_t epoll_proxy_magic = 0xABCD;

  struct PassTotals;

  epoll_tls_ctrl& thread_local_get() const;
  void KeepWriteUnblockCallback(int fd, const net::IPEndPoint& self_address,
                                const net::IPEndPoint& peer_address,
                                const base::Callback<void(int)>& callback);
  PassTotals DeliverQueuedDatagrams(int fd, const net::IPEndPoint& address);
  void ForgetClosedDescriptor(int fd);
  std::string LogPrefix(int fd, const char* operation, const char* label = "EpollProxy") const;

  const uint64_t epoll_proxy_magic_ = epoll_proxy_magic;
  const QuicEngineBase* const engine_;
};
