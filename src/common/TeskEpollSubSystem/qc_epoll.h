#pragma once

#include <cstdint>
#include <span>

#include "common/SharedOutInterface/socket_event.h"

namespace base {
class MessageLoop;
template <typename Signature>
class Callback;
}  // namespace base

class UdpSocketOwner;
namespace net {
struct OutgoingPacket;
}

// The way to the protocol thread pool and its receive loop. Any thread may call these once
// qc_epoll_module_init has returned.

struct QUIC_THREAD_CFG {
  int downlink = 0;
  int uplink = 0;
  int total = 0;  // With the general threads, of which there must be at least one.
};

// Starts the protocol threads, the service thread and the receive thread. Called once.
void qc_epoll_module_init(QUIC_THREAD_CFG cfg);

// The loop that owns a descriptor; the service loop for 0 and below.
base::MessageLoop* QuicThreadPoolGetMessageLoop(int fd);
// Indexes of protocol threads run from 0 to QuicThreadPoolGetThreadCount() - 1.
int QuicThreadPoolGetIndexByFd(int fd);
// -1 for a loop that is no protocol thread's.
int QuicThreadPoolGetIndexByLoop(base::MessageLoop* msgLoop);
// 0 until qc_epoll_module_init.
int QuicThreadPoolGetThreadCount();

int qc_epoll_create_udp_socket();
// See EpollLoopThreadPool::bind_and_Listen for what a failure leaves of the socket.
int qc_epoll_bind_and_listen(int fd, const net::IPEndPoint& address, uint16_t& port,
                             UdpSocketOwner* owner);
// The length sent, or -1. `tag` names the caller's work mode in log lines. A caller that waits for
// the socket after a failure notes itself first and then calls qc_epoll_set_send_blocked.
int qc_epoll_send_socket_data(const char* tag, int fd, const char* data, int length,
                              const net::IPEndPoint& self_address,
                              const net::IPEndPoint& peer_address,
                              const base::Callback<void(int)>& callback);
// The same for several datagrams of one socket, in order, with as few system calls as the kernel
// allows. A packet whose result is not a whole write was refused, as a single send would be.
void qc_epoll_send_socket_batch(const char* tag, int fd, const net::IPEndPoint& self_address,
                                std::span<net::OutgoingPacket> packets);
// Asks for a can-write notice at the next writable event of any UDP socket.
void qc_epoll_set_send_blocked();
int qc_epoll_close_socket(int fd);

// Adds the relay's TCP socket to the receive loop, or removes it. The caller closes it afterwards.
void epoll_register_tesk_relay(bool add, int fd, const net::IPEndPoint& address);
// Starts the events of a descriptor that was bound or added before. They are edge-triggered. Those
// of the relay socket arrive on the service thread, one task for each event bit, and some may still
// arrive after its removal.
void epoll_register_event_callback(int index, int fd, void* argument, bool is_relay,
                                   SocketEventCallback callback);

// These have no effect: the receive loop runs from qc_epoll_module_init on.
void qc_epoll_wakeup();
void qc_epoll_start();
