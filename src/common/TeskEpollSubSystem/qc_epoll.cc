#include "common/TeskEpollSubSystem/qc_epoll.h"

#include "base/logging.h"
#include "common/TeskEpollSubSystem/epoll_loop.h"
#include "common/TeskEpollSubSystem/epoll_loop_thread_pool.h"

namespace {

net::EpollLoopThreadPool& Pool() { return *net::EpollLoopThreadPool::GetInstance(); }

net::EpollLoop& ReceiveLoop() {
  CHECK(net::EpollLoopThreadPool::GetInstance() &&
        net::EpollLoopThreadPool::GetInstance()->GetEpollLoop());
  return *Pool().GetEpollLoop();
}

}  // namespace

void qc_epoll_module_init(QUIC_THREAD_CFG cfg) {
  Pool().setMaxThreadNum(cfg.uplink, cfg.downlink, cfg.total);
}

base::MessageLoop* QuicThreadPoolGetMessageLoop(int fd) {
  return Pool().getMessageLoop(fd > 0 ? fd : 0);
}

int QuicThreadPoolGetIndexByFd(int fd) {
  CHECK(fd);
  return Pool().getMessageLoopIndex(fd);
}

int QuicThreadPoolGetIndexByLoop(base::MessageLoop* msgLoop) {
  CHECK(msgLoop);
  return Pool().getMessageLoopIndex(msgLoop);
}

int QuicThreadPoolGetThreadCount() { return Pool().total_thread_num(); }

int qc_epoll_create_udp_socket() { return Pool().create_fd(); }

int qc_epoll_bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port,
                             UdpSocketOwner* owner) {
  return Pool().bind_and_Listen(fd, address, port, owner);
}

int qc_epoll_send_socket_data(const char* tag, int fd, const char* data, int length,
                              const net::IPEndPoint& self_address,
                              const net::IPEndPoint& peer_address,
                              const base::Callback<void(int)>& callback) {
  return ReceiveLoop().send_socket_data(tag, fd, data, length, self_address, peer_address,
                                        callback);
}

void qc_epoll_send_socket_batch(const char* tag, int fd, const net::IPEndPoint& self_address,
                                std::span<net::OutgoingPacket> packets) {
  ReceiveLoop().send_socket_batch(tag, fd, self_address, packets);
}

void qc_epoll_set_send_blocked() { ReceiveLoop().SetUdpSendBlocked(); }

int qc_epoll_close_socket(int fd) { return Pool().close_fd(fd); }

void epoll_register_tesk_relay(bool add, int fd, const net::IPEndPoint& address) {
  net::EpollLoop& loop = ReceiveLoop();
  if (add) {
    loop.AddFdInLoop(fd, FD_TYPE_RELAY, address, nullptr);
  } else {
    loop.unregister_callback(fd);
    loop.RemoveFdInLoop(fd);
  }
}

void epoll_register_event_callback(int index, int fd, void* argument, bool /*is_relay*/,
                                   SocketEventCallback callback) {
  ReceiveLoop().register_callback(index, fd, argument, callback);
}

void qc_epoll_wakeup() { Pool().broadcast(); }

void qc_epoll_start() { Pool().Run(); }
